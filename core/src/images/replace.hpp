// Replacing a file or an image-table directory as one step: the new one is built beside
// its target under a hidden temporary name, then renamed into place, so that a reader
// sees the old one, the new one, or (for a new path) nothing; never a half-written one.
//
//   temporary   {dir}/.{name}.tavorine-{kind}-{pid}-{seq}   kind: "fits" or "image"
//
// Its writer holds an exclusive flock on the temporary while building it. A temporary
// left by a writer that was killed is removed by the next sweep of its directory: the
// process named in it is gone and nobody holds its lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"
#include "values/datafile.hpp"

namespace tavorine::images::replace {

// What a path names, for the writers that replace it.
struct Target {
  std::string path;     // the path to replace: a symbolic link's target, followed
  bool exists = false;  // something is there
};

// The regular file or the directory `path` names, following symbolic links; nothing
// else is replaced. The error text says why not (a device, a FIFO, a socket, a link to
// nothing, or a directory where `directory` is false and the other way round).
Result<Target, std::string> resolve(const std::string& path, bool directory);

// A temporary name beside `target` for the writer of `kind`.
std::string temporary_beside(const std::string& target, std::string_view kind, std::uint64_t seq);

// Takes the writer's lock on a temporary it created (file or directory).
void hold(int fd);

// Removes the temporaries of `kind` in the directory of `target` whose writer is gone.
void sweep(const std::string& target, std::string_view kind);

// Removes a directory tree without following symbolic links; errors are ignored.
void remove_tree(const std::string& path);

}  // namespace tavorine::images::replace
