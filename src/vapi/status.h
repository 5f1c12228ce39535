// Status codes of the library's lower layers, as its callers see them.
#pragma once

namespace vapi {

// Library codes, returned by every entry point; a DSP failure status s reaches the caller as -s.
inline constexpr int kStatusInvalidDevice = -68001;
// Both T.38 entry points return this when DMGR_GetConnection yields no record for the caller's id.
inline constexpr int kStatusInvalidConnection = -68002;
inline constexpr int kStatusNoMemory = -68003;
inline constexpr int kStatusInvalidParam = -68004;
// For a pointer that is required: VAPI_ConfigureT38Options returns it for null options, while
// VAPI_SwitchToT38 accepts null options.
inline constexpr int kStatusNullPointer = -68005;
inline constexpr int kStatusTimeout = -68006;
inline constexpr int kStatusNotSupported = -68007;
inline constexpr int kStatusDeviceExists = -68008;
inline constexpr int kStatusCreateFailed = -68009;
inline constexpr int kStatusFailure = -68011;
// Negative, yet not a failure: the request is still running and its outcome comes later. Test for
// this value before treating a negative result as an error, as VCORE_SendProcessFaxEvent does.
inline constexpr int kStatusPending = -68012;
inline constexpr int kStatusUnexpectedResponse = -68013;
inline constexpr int kStatusPrerequisite = -68014;
inline constexpr int kStatusNotInitialized = -68015;
inline constexpr int kStatusDeviceState = -68016;
// Also returned for a connection whose record has no device.
inline constexpr int kStatusDeviceNotUp = -68017;
inline constexpr int kStatusDeviceIpMissing = -68018;
inline constexpr int kStatusSourcePortMissing = -68019;
inline constexpr int kStatusDestinationMissing = -68020;
inline constexpr int kStatusIpNotSet = -68022;
inline constexpr int kStatusInvalidConference = -68023;
inline constexpr int kStatusBeingDestroyed = -68027;
inline constexpr int kStatusSpuNotEnabled = -68029;
// Given to a channel that is not VoIP or whose role is not kRolePlainChannel, before any command
// goes out for it.
inline constexpr int kStatusFaxSwitchRefused = -68037;
inline constexpr int kStatusDeviceAlreadyOpen = -68042;

// Transport layer.
inline constexpr int kGtlNoDevice = -66001;
// The layers number their codes separately, so one cause has several values: no memory is -66003
// here, -68003 in the library and -69008 in the adapter.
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
