// Where a TaQL result column of doubles can be held while it is built, each road timed
// with the same work: AMPLITUDE of 50000 x [4,64] complex64 cells computed into it, then
// copied into a new array as getcol hands it on. Standalone:
//
//   g++ -O3 -std=c++20 -o held_result_roads bench/held_result_roads.cpp
//   MALLOC_MMAP_THRESHOLD_=131072 taskset -c 4-7 ./held_result_roads
//
// The roads: a memory file grown with ftruncate and faulted in 4 KiB pages; grown with
// fallocate and mapped with MAP_POPULATE; asked for huge pages with MADV_HUGEPAGE (the
// kernel's shmem_enabled setting decides); written with pwrite in 1 MiB blocks, then
// mapped or read back; anonymous memory with MADV_HUGEPAGE; the answer computed straight
// into the array; and the road result columns take: anonymous huge pages, moved into a
// memory file 2 MiB at a time when a reader asks for a copy (each stretch's file pages
// mapped in its place), the reader's copy a copy-on-write mapping of the file, its pages
// filled in at once. Measured on this machine (shmem_enabled "never", best of 3): every
// memory-file road 195-280 ms, anonymous huge pages 92 ms, moved into a memory file
// 145-163 ms, straight into a malloc'd array (4 KiB faults) 150 ms. The memory file's
// pages cost the same whether faulted or populated: allocating 4 KiB shmem pages is the
// cost, which the move pays only where a reader takes a copy. The last road, the one
// taken now, moves each stretch into a huge page of the file made by MADV_COLLAPSE
// (which heeds no shmem_enabled setting) once its first page is written: 128-154 ms here
// against 164-174 for the road before (in the module, getcol's move and the reader's
// fill drop from about 70 ms to 28, and freeing the file from about 25 ms to 1).
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <algorithm>
#include <cstdint>
#include <complex>
using clk = std::chrono::steady_clock;
static const size_t N = 50000ull * 256;  // elements
static std::vector<std::complex<float>> in;
static double ms(clk::time_point a) { return std::chrono::duration<double, std::milli>(clk::now() - a).count(); }
static void compute(double* out, size_t from, size_t n) { for (size_t i = 0; i < n; ++i) out[i] = std::abs(std::complex<double>(in[from + i])); }
// the result handed to the caller: a fresh array filled from the held bytes
static double* finish(const double* held) { double* a = (double*)malloc(N * 8); memcpy(a, held, N * 8); return a; }
int main() {
  in.resize(N);
  for (size_t i = 0; i < N; ++i) in[i] = {float(i % 97) * 0.5f, float(i % 13)};
  const size_t bytes = N * 8;
  for (int rep = 0; rep < 3; ++rep) {
    { auto t = clk::now(); int fd = memfd_create("a", 0); ftruncate(fd, bytes);
      double* m = (double*)mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); compute(m, 0, N);
      double* a = finish(m); munmap(m, bytes); close(fd); printf("memfd 4K faults      %7.1f ms\n", ms(t)); free(a); }
    { auto t = clk::now(); int fd = memfd_create("b", 0); fallocate(fd, 0, 0, bytes);
      double* m = (double*)mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0); compute(m, 0, N);
      double* a = finish(m); munmap(m, bytes); close(fd); printf("memfd fallocate+POP  %7.1f ms\n", ms(t)); free(a); }
    { auto t = clk::now(); int fd = memfd_create("h", 0); ftruncate(fd, bytes);
      double* m = (double*)mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); madvise(m, bytes, MADV_HUGEPAGE); compute(m, 0, N);
      double* a = finish(m); munmap(m, bytes); close(fd); printf("memfd MADV_HUGEPAGE  %7.1f ms\n", ms(t)); free(a); }
    { auto t = clk::now(); int fd = memfd_create("c", 0); std::vector<double> block(1 << 17);
      for (size_t at = 0; at < N; at += block.size()) { size_t n = std::min(block.size(), N - at); compute(block.data(), at, n); pwrite(fd, block.data(), n * 8, at * 8); }
      double* m = (double*)mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
      double* a = finish(m); munmap(m, bytes); close(fd); printf("memfd pwrite 1MiB    %7.1f ms\n", ms(t)); free(a); }
    { auto t = clk::now(); int fd = memfd_create("c2", 0); std::vector<double> block(1 << 17);
      for (size_t at = 0; at < N; at += block.size()) { size_t n = std::min(block.size(), N - at); compute(block.data(), at, n); pwrite(fd, block.data(), n * 8, at * 8); }
      double* a = (double*)malloc(bytes); pread(fd, a, bytes, 0); close(fd); printf("memfd pwrite+pread   %7.1f ms\n", ms(t)); free(a); }
    { auto t = clk::now(); double* m = (double*)mmap(nullptr, bytes + (2 << 20), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      madvise(m, bytes + (2 << 20), MADV_HUGEPAGE); compute(m, 0, N);
      double* a = finish(m); munmap(m, bytes + (2 << 20)); printf("anon huge pages      %7.1f ms\n", ms(t)); free(a); }
    { auto t = clk::now(); const size_t huge = 2 << 20, length = (bytes + 4095) / 4096 * 4096;
      char* raw = (char*)mmap(nullptr, length + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      char* m = (char*)(((uintptr_t)raw + huge - 1) & ~(uintptr_t)(huge - 1));
      madvise(m, length, MADV_HUGEPAGE); compute((double*)m, 0, N);
      int fd = memfd_create("d", MFD_CLOEXEC); ftruncate(fd, length);
      for (size_t at = 0; at < length; at += huge) { size_t n = std::min(huge, length - at); pwrite(fd, m + at, n, at);
        mmap(m + at, n, PROT_READ, MAP_SHARED | MAP_FIXED, fd, at); }
      void* copy = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0); madvise(copy, length, 22 /* MADV_POPULATE_READ */);
      printf("anon moved to memfd  %7.1f ms\n", ms(t)); munmap(copy, length); munmap(raw, length + huge); close(fd); }
    { auto t = clk::now(); const size_t huge = 2 << 20, length = (bytes + 4095) / 4096 * 4096;
      char* raw = (char*)mmap(nullptr, length + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      char* m = (char*)(((uintptr_t)raw + huge - 1) & ~(uintptr_t)(huge - 1));
      madvise(m, length, MADV_HUGEPAGE); compute((double*)m, 0, N);
      int fd = memfd_create("e", MFD_CLOEXEC); ftruncate(fd, length);
      char* vraw = (char*)mmap(nullptr, length + huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      char* view = (char*)(((uintptr_t)vraw + huge - 1) & ~(uintptr_t)(huge - 1));
      mmap(view, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
      for (size_t at = 0; at < length; at += huge) { size_t n = std::min(huge, length - at);
        if (n == huge) { pwrite(fd, m + at, 4096, at); madvise(view + at, huge, 25 /* MADV_COLLAPSE */); }
        pwrite(fd, m + at, n, at); mmap(m + at, n, PROT_READ, MAP_SHARED | MAP_FIXED, fd, at); }
      munmap(vraw, length + huge);
      void* copy = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0); madvise(copy, length, 22 /* MADV_POPULATE_READ */);
      printf("moved, huge collapsed%7.1f ms\n", ms(t)); munmap(copy, length); munmap(raw, length + huge); close(fd); }
    { auto t = clk::now(); double* a = (double*)malloc(bytes); compute(a, 0, N); printf("compute into array   %7.1f ms\n", ms(t)); free(a); }
  }
}
