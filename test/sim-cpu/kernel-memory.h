#pragma once
// Physical memory for the kernel image's host tests: a test maps physical ranges (VGA text
// memory, say) onto its own buffers. An address outside every mapping is taken as a host
// pointer, so tests may also name their buffers directly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct sim_physical_memory {
  struct window {
    uint64_t physical;
    size_t size;
    void* host;
  };
  std::vector<window> windows;
  // Called with every address translated, before the translation.
  std::function<void(uint64_t address)> on_translate;

  // Becomes the active mapping; the previous one comes back on destruction.
  sim_physical_memory();
  sim_physical_memory(const sim_physical_memory&) = delete;
  sim_physical_memory& operator=(const sim_physical_memory&) = delete;
  ~sim_physical_memory();

  void map(uint64_t physical, void* host, size_t size) { windows.push_back({physical, size, host}); }

 private:
  sim_physical_memory* previous;
};
