// The CPU-load controller: a set point that follows the machine's load, and a PID loop that
// steers the frame rate towards it.

#include "vncUtil.h"

#include <algorithm>
#include <atomic>

namespace {

// Turns cumulative CPU times into a frame rate. Each update takes the difference from the readings
// stored by the previous one, derives the process's own load and the load of others, moves the set
// point between minLoad and maxLoad, and adds a PID correction to the stored rate. The controller
// struct carries that state from call to call, so now has to advance between calls; an update
// without elapsed time or processors returns 0 and changes nothing.
constexpr double kBusyOthers = 0.8;          // others' share that counts as busy
constexpr double kBusyOwn = 0.9;             // own load, as a part of maxLoad, that does
constexpr double kReleaseOthers = 0.8 * 0.9; // 0.7200000000000001, as the product gives it
constexpr double kReleaseOwn = 0.9 * 0.9;    // own load below which the limit may end
constexpr double kHoldLimitSec = 20.0;       // no release before this long without a change
constexpr double kRaiseFactor = 2.885;
constexpr double kMinStep = 0.01;
constexpr double kStepShare = 0.2;
constexpr double kP = 0.2;
constexpr double kIWeight = 0.6;
constexpr double kDWeight = 0.2;
constexpr double kDFilterKeep = 0.88;
constexpr double kDFilterNew = 0.12;
constexpr double kFpsPerUnit = 30.0;
constexpr double kMinFps = 2.0;

// Process-wide and atomic, so threads can set and read it without a lock. The update does not
// consult it and takes its limit as a parameter.
std::atomic<uint32_t> gMaxFps{0};

double clamp(double v, double lo, double hi)
{
   return std::min(std::max(v, lo), hi);
}

// Lowers the set point r by a step while the machine stays busy.
void lower(VNCCpuController *c, double &r, double v, double t, double maxLoad, double minLoad,
           double now)
{
   // Load from others allows a descent as far as minLoad; when only the process itself is high,
   // the descent ends at 0.81 * maxLoad.
   double floor;
   if (t > kReleaseOthers) {
      floor = minLoad;
   } else if (v > kReleaseOwn * maxLoad) {
      floor = t == kReleaseOthers ? minLoad : std::max(minLoad, kReleaseOwn * maxLoad);
   } else {
      return;
   }
   const double m = std::min(v, r);
   // With v = 0.5 and r = 0.6, m is 0.5, the step is 0.1 and the candidate 0.4. Below m = 0.05 the
   // fixed step of 0.01 takes over.
   const double candidate = std::max(floor, m - std::max(kMinStep, kStepShare * m));
   if (r > candidate) {
      r = candidate;
      c->limitChangeTime = now;
   }
}

} // namespace

double VNCUtil_UpdateCpuControllerFPS(VNCCpuController *c, uint32_t cpuCount, double maxLoad,
                                      double minLoad, double maxFps, double now, double processCpu,
                                      double systemCpu)
{
   const double dt = now - c->lastUpdateTime;
   if (dt <= 0.0 || cpuCount == 0) {
      return 0.0;
   }
   double error;
   // The first call has no earlier readings to compare with, so it only sets a baseline.
   if (c->lastUpdateTime <= 0.0) {
      c->limiting = 0;
      c->limitChangeTime = 0.0;
      c->setPoint = maxLoad;
      c->filteredDerivative = 0.0;
      error = 0.0;
   } else {
      // CPU seconds available in the interval: 4 processors over 0.5 s offer 2, so 1 s of process
      // time is a load of 0.5.
      const double span = cpuCount * dt;
      const double v = clamp((processCpu - c->lastProcessCpu) / span, 0.0, 1.0);
      const double s = clamp((systemCpu - c->lastSystemCpu) / span, 0.0, 1.0);
      const double headroom = 1.0 - v;
      // Others are measured against what the process leaves free: v = 0.5 and s = 0.9 give about
      // 0.8.
      const double t = headroom == 0.0 ? 0.0 : clamp(std::max(0.0, s - v) / headroom, 0.0, 1.0);
      const bool busy = t > kBusyOthers || v > kBusyOwn * maxLoad;

      double r;
      bool raise = false;
      if (busy && v > minLoad) {
         if (!c->limiting) {
            // Limiting starts from the measured load, so the first step already bites below it.
            r = std::min(v, maxLoad);
            c->limiting = 1;
         } else {
            r = c->setPoint;
         }
         c->limitChangeTime = now;
         lower(c, r, v, t, maxLoad, minLoad, now);
      } else {
         r = c->setPoint;
         // The release thresholds lie below the busy ones, and the wait restarts with each busy
         // update, which prevents rapid switching.
         if (c->limiting && now - c->limitChangeTime > kHoldLimitSec &&
             (v <= minLoad || (t <= kReleaseOthers && v <= kReleaseOwn * maxLoad))) {
            c->limiting = 0;
            raise = true;
         } else if (c->limiting) {
            lower(c, r, v, t, maxLoad, minLoad, now);
         } else {
            raise = true;
         }
      }
      if (raise) {
         r = std::min(r * kRaiseFactor, maxLoad);
      }
      c->setPoint = r < minLoad ? minLoad : std::min(r, maxLoad);

      error = clamp(c->setPoint - v, -1.0, 1.0);
      const double p = kP * error;
      // The old integral fades by dt and is gone after a gap of 1 s, and a long gap counts as at
      // most one second of error.
      c->integral = c->integral * std::max(0.0, 1.0 - dt) + (dt > 1.0 ? error : error * dt);
      const double d = (error - c->prevError) / dt;
      c->filteredDerivative =
          kDFilterKeep * c->filteredDerivative + kDFilterNew * clamp(d, -1.0, 1.0);
      c->fps += kFpsPerUnit * (kIWeight * c->integral + p + kDWeight * c->filteredDerivative) * dt;
   }
   c->prevError = error;
   c->lastUpdateTime = now;
   c->lastProcessCpu = processCpu;
   c->lastSystemCpu = systemCpu;
   c->fps = c->fps < kMinFps ? kMinFps : std::min(c->fps, maxFps);
   return c->fps;
}

void VNCUtil_SetCpuControllerMaxFPS(uint32_t fps)
{
   gMaxFps.store(fps);
}

uint32_t VNCUtil_GetCpuControllerMaxFPS(void)
{
   return gMaxFps.load();
}
