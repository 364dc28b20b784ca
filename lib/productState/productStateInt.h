// Cells of the product state: each holds a value once set, first set wins.
#pragma once

#include <atomic>

namespace productState {

// A process-wide cell that is empty until its first successful set; never freed.
template <typename T> class Cell {
 public:
   // Publishes value when the cell is empty; otherwise frees it. True when it was stored.
   bool set(T *value)
   {
      T *expected = nullptr;
      if (ptr_.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) {
         return true;
      }
      delete value;
      return false;
   }

   const T *get() const { return ptr_.load(std::memory_order_acquire); }

 private:
   std::atomic<T *> ptr_{nullptr};
};

} // namespace productState
