// Status codes of the library's lower layers, as its callers see them.
#pragma once

namespace vapi {

// Device manager (library codes).
inline constexpr int kStatusNoMemory = -68003;
inline constexpr int kStatusDeviceExists = -68008;
inline constexpr int kStatusCreateFailed = -68009;

// Transport layer.
inline constexpr int kGtlNoDevice = -66001;
inline constexpr int kGtlNoMemory = -66003;
inline constexpr int kGtlNullArgument = -66005;
inline constexpr int kGtlAdapterFailed = -66008;
inline constexpr int kGtlAlreadyInit = -66009;
inline constexpr int kGtlAlreadyOpen = -66011;
inline constexpr int kGtlNotOpen = -66012;
inline constexpr int kGtlNotInit = -66014;
inline constexpr int kGtlUnknownInterface = -66016;
inline constexpr int kGtlNoDeviceTable = -66017;

// Ethernet adapter.
inline constexpr int kTethStartFailed = -69001;
inline constexpr int kTethCloseFailed = -69002;
inline constexpr int kTethAlreadyStarted = -69003;
inline constexpr int kTethNotStarted = -69004;
inline constexpr int kTethNullArgument = -69005;
inline constexpr int kTethHashFailed = -69006;
inline constexpr int kTethInterfaceFailed = -69007;
inline constexpr int kTethNoMemory = -69008;
inline constexpr int kTethUnknownMac = -69009;

}  // namespace vapi
