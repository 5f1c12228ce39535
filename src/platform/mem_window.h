// The board's physical-memory windows (open("/dev/mem") and mmap at a physical address). Here
// each window is a sparse file under <root>/sim ("mem-XXXXXXXX", named by its physical
// address) mapped MAP_SHARED in its place, so what one mapping writes the file keeps and a
// test can fill or read. The host's /dev/mem is never opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct MemWindow {
    int fd = -1;                 // the window's descriptor, -1 when not mapped
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
};

// Maps length bytes of physical memory from physical on (the file is made, sparse, when it is
// missing or shorter). A read-only window maps PROT_READ of a descriptor opened O_RDONLY.
// Journaled. A window with fd -1 on failure (errno set).
MemWindow mem_window_map(std::uint32_t physical, std::size_t length, bool writable);
// Unmaps and closes (a re-initialisation; the board keeps its windows for the process).
void mem_window_unmap(MemWindow& w);
// The file behind the window at physical.
std::string mem_window_file(std::uint32_t physical);
// The system's page size.
std::size_t mem_page_size();

}  // namespace platform
