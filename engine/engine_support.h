#pragma once
// What the engine takes from below: the heap (whose failure is fatal), the
// break check, and its reports.

#include <cstdint>

#include "services/mem.h"
#include "base/breaks.h"

namespace krx::engine {

// A block from the system heap, released when the owner goes.
class EngineBuffer {
 public:
  explicit EngineBuffer(uint32_t bytes)
      : data_(static_cast<uint8_t*>(krx::services::AllocMem(bytes))), size_(bytes) {}
  EngineBuffer(const EngineBuffer&) = delete;
  EngineBuffer& operator=(const EngineBuffer&) = delete;
  ~EngineBuffer() { krx::services::FreeMem(data_); }
  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  uint8_t* data_;
  uint32_t size_;
};

inline void EnginePollBreak() { krx::shell::PollBreak(); }

}  // namespace krx::engine
