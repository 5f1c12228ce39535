// Start-up and shutdown of the whole call-server link stack, its start flags, the board's
// link address and MAC, and the packet layer's shared state.
#pragma once

#include <atomic>
#include <cstdint>

namespace cslink {

// The stack is up.
extern std::uint8_t g_blKTSProtInited;
// Address discovery enabled: bit 0 of the start flags (0 on the board); switched by the
// application while the link threads read it.
extern std::atomic<std::uint8_t> g_blPtSTUNEnabled;
// The board's link address (host order) and MAC: its second interface, captured at start.
extern std::uint32_t g_ulPtLocalIPAddr;
extern std::uint8_t g_aucPtLocalMacAddr[6];
// Address records kept but never consulted.
extern std::uint32_t g_ulPtPELXIPAddr;
extern std::uint32_t g_ulPtPELXNetMask;
extern std::uint32_t g_ulPtSystemIPAddr;
extern std::uint32_t g_ulPtSystemNetMask;

// Brings the stack up once (queues, timers, packet layer, data sink, receive and transmit
// threads). 0, also when already up; -1 when a thread side cannot start.
int ptKTSProtInitialize(std::uint32_t flags);
// Stops everything in reverse order; 0.
int ptKTSProtTerminate();
int ptSetInitArgFlags(std::uint32_t flags);
int ptKTSProtGetLastError();
void ptKTSProtSetPELXAddr(std::uint32_t address, std::uint32_t netmask);
void ptKTSProtSetSystemAddr(std::uint32_t address, std::uint32_t netmask);

// The packet layer's shared state: MAC lock, recorded protocol version, sub-protocol states.
void ptPktCmnInitialize();
void ptPktCmnTerminate();

// DES in CBC mode, in place over block_count 8-byte blocks; the caller's vector is left as
// it was. Triple DES takes a 24-byte key (encrypt 1, decrypt 2, encrypt 3); DES 8 bytes. 0.
int ptPktCmnDes3CbcEncAligned(std::uint8_t* data, std::uint16_t block_count, const std::uint8_t iv[8],
                              const std::uint8_t key[24]);
int ptPktCmnDes3CbcDecAligned(std::uint8_t* data, std::uint16_t block_count, const std::uint8_t iv[8],
                              const std::uint8_t key[24]);
int ptPktCmnDesCbcEncAligned(std::uint8_t* data, std::uint16_t block_count, const std::uint8_t iv[8],
                             const std::uint8_t key[8]);
int ptPktCmnDesCbcDecAligned(std::uint8_t* data, std::uint16_t block_count, const std::uint8_t iv[8],
                             const std::uint8_t key[8]);

}  // namespace cslink
