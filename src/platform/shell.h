// Typed stand-ins for the shell commands the board runs through system(). Each journals what
// the board asked for and does the safe equivalent inside the board root; none runs a shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The interface that carries the DSP's Ethernet encapsulation on the board; absent here.
inline constexpr std::string_view kDspInterface = "eth1";
// "ifconfig IFACE ADDR netmask MASK [up]": journaled; inside a private network namespace the
// address is applied to the interface, outside it nothing is changed. 0, or -1. The DSP's
// interface is journaled as not applied and answers 0.
int shell_ifconfig(std::string_view iface, std::string_view address, std::string_view netmask);
// "echo VALUE > /proc/sys/...": journaled only. 0.
int shell_proc_sys_write(std::string_view board_path, std::string_view value);
// "mount" listing: the board's mount table, in /proc/mounts format, with board paths.
std::string shell_mount_listing();
// "cp -r SRC DST" between board paths. 0, or -1. The last component of SRC may hold the
// shell's wildcards '*' and '?' ("cp /mnt/nand1/ppt/1/*.* /mnt/nand1/msg/1"): every match is
// copied into the directory DST; no match is an error, as in the shell.
int shell_copy(std::string_view board_src, std::string_view board_dst);
// "rm -f PATH" of a board path. 0, or -1.
int shell_remove(std::string_view board_path);
// "df": free and total bytes of the file system that holds a board path. 0, or -1.
int shell_df(std::string_view board_path, std::uint64_t* free_bytes, std::uint64_t* total_bytes);
// The statfs call of the board's free-space query: block size and free blocks (those an
// unprivileged writer may use) of the file system that holds a board path. 0, or -1.
// A line "free_kb:<board path> = N" in sim/board.conf stands in for the file system of exactly
// that path (block size 1,024, N free blocks), so tests fill a drive without filling the host's
// disk; an override is journaled ("statfs_override") whenever its value for a path changes.
int shell_statfs(std::string_view board_path, std::uint64_t* block_size, std::uint64_t* free_blocks);
inline constexpr std::string_view kFreeKbKeyPrefix = "free_kb:";
// Free KB (1,024 bytes) of the file system that holds a board path, as shell_statfs measures
// it (board.conf overrides included); 0 when it cannot be measured.
std::uint64_t drive_free_kb(std::string_view board_path);
// "df -k": the board's file systems in df's format (header line, then one line each:
// file system, 1K-blocks, used, available, use%, mount point with its board path).
std::string shell_df_listing();
// "mount DEV /mnt/usb" / "umount /mnt/usb": the simulated USB stick under <root>/sim/usb. 0, or -1.
int shell_mount_usb();
int shell_umount_usb();

}  // namespace platform
