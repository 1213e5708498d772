// Times one J2000 -> AZEL conversion through astro::j2000_to_azel against the plain ERFA
// chain (apco13 + atciq + atioq) with the same Earth orientation. Built by
// bench/measures_bench.py against build/core/libtavorine_core.a; prints
// "erfa_ns=<n> astro_ns=<n> first_ns=<n> erfa_batch_ns=<n>" (per call; first_ns is the
// first conversion, which unpacks the Earth-orientation table; erfa_batch_ns is per
// direction of 10^4 converted after one apco13).
#include <chrono>
#include <cmath>
#include <cstdio>

#include <erfa.h>

#include "quanta/astro.hpp"

namespace {

using Clock = std::chrono::steady_clock;
volatile double g_sink = 0;

template <class F>
double ns_per_call(int n, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

}  // namespace

int main() {
  using namespace tavorine::astro;
  const Site site{0.12, 0.92, 50.0};
  const double mjd = 60000.25;

  const auto first_start = Clock::now();
  g_sink = j2000_to_azel(site, mjd, 1.0, 0.5)->az;
  const double first_ns = std::chrono::duration<double, std::nano>(Clock::now() - first_start).count();

  const EarthOrientation eo = *earth_orientation_at(mjd);
  constexpr int kCalls = 20000;
  const double erfa_ns = ns_per_call(kCalls, [&](int i) {
    eraASTROM astrom;
    double eo_origins, ri, di, az, zd, ha, dob, rob;
    eraApco13(2400000.5 + std::floor(mjd), mjd - std::floor(mjd), eo.ut1_utc, site.elong, site.phi,
              site.height, eo.xp, eo.yp, 0, 0, 0, 0, &astrom, &eo_origins);
    eraAtciq(1.0 + i * 1e-9, 0.5, 0, 0, 0, 0, &astrom, &ri, &di);
    eraAtioq(ri, di, &astrom, &az, &zd, &ha, &dob, &rob);
    g_sink = az;
  });
  const double astro_ns = ns_per_call(kCalls, [&](int i) {
    g_sink = j2000_to_azel(site, mjd, 1.0 + i * 1e-9, 0.5)->az;
  });
  // The setup once, then only the per-direction part: what a vectorised caller pays per
  // direction of a batch.
  constexpr int kBatch = 10000;
  const auto batch_start = Clock::now();
  {
    eraASTROM astrom;
    double eo_origins, ri, di, az, zd, ha, dob, rob;
    eraApco13(2400000.5 + std::floor(mjd), mjd - std::floor(mjd), eo.ut1_utc, site.elong, site.phi,
              site.height, eo.xp, eo.yp, 0, 0, 0, 0, &astrom, &eo_origins);
    for (int i = 0; i < kBatch; ++i) {
      eraAtciq(1.0 + i * 1e-9, 0.5, 0, 0, 0, 0, &astrom, &ri, &di);
      eraAtioq(ri, di, &astrom, &az, &zd, &ha, &dob, &rob);
      g_sink = az;
    }
  }
  const double erfa_batch_ns =
      std::chrono::duration<double, std::nano>(Clock::now() - batch_start).count() / kBatch;
  std::printf("erfa_ns=%.0f astro_ns=%.0f first_ns=%.0f erfa_batch_ns=%.1f\n", erfa_ns, astro_ns, first_ns,
              erfa_batch_ns);
  return 0;
}
