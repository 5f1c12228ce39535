// Speech between host memory and a DSP channel through its speech-data commands: recording
// frames into a buffer (or to a frame handler) and playing a buffer of frames. A frame is an
// 8-byte header whose bytes 6-7 give the payload length, then the payload; stored frames take
// the payload length raised to a multiple of 4.
#pragma once

#include <cstdint>
#include <span>

#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"
#include "vapi/vapi.h"

namespace vapi {
inline constexpr std::uint8_t kActivityIdle = 0;
inline constexpr std::uint8_t kActivityRecording = 1;
inline constexpr std::uint8_t kActivityPlaying = 2;
inline constexpr std::size_t kSpeechFrameHeader = 8;
inline constexpr std::size_t kFirstSegmentPayload = 240;  // of a SYNCDAT after its 12-byte header
inline constexpr std::size_t kLaterSegmentPayload = 244;  // after an 8-byte header
inline constexpr std::size_t kFirstSegmentHeader = 12;
inline constexpr std::size_t kLaterSegmentHeader = 8;
// Stores one complete recorded frame at the end of what the buffer holds (space_left bytes
// from its end are free): the payload length raised to a multiple of 4 and written to the
// header's length word. A frame that does not fit is dropped and the buffer counts as full.
void store_recorded_frame(std::span<std::uint8_t> frame, std::span<std::uint8_t> buffer, std::uint32_t* space_left);
}  // namespace vapi

// Called on the receive thread with each complete recorded frame (header included); the
// frame is released after the call.
using SpeechFrameHandler = VapiCompletionCallback;

int VAPI_StartRecording(std::uint32_t connection_id, std::uint8_t media_host, std::uint8_t codec,
                        std::uint8_t source_type, std::uint32_t duration, std::uint8_t* buffer,
                        std::uint32_t buffer_length, SpeechFrameHandler frame_handler, const RequestStruct* request);
int VAPI_StopRecording(std::uint32_t connection_id);
int VAPI_StartPlaying(std::uint32_t connection_id, std::uint8_t media_host, std::uint8_t codec,
                      std::uint8_t source_type, std::uint32_t duration, const std::uint8_t* buffer,
                      std::uint32_t buffer_length, const RequestStruct* request);
int VAPI_StopPlaying(std::uint32_t connection_id);

// Sends a buffer of frames in one coding through the channel and collects the frames the DSP
// returns in the other into the output buffer; codings are DSP codes.
int VAPI_ConvertHostSpeechData(std::uint32_t connection_id, const std::uint8_t* input, std::uint32_t input_length,
                               std::uint8_t input_code, std::uint8_t* output, std::uint32_t output_length,
                               std::uint8_t output_code, const RequestStruct* request);

int VCORE_ConvertHostSpeechData(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_StartRecording(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_StartPlaying(vapi::ChannelRecord* channel, GtlMsg* msg);
// True while a recording or conversion of the library is in front of the channel: speech the
// DSP sends then goes to it rather than to the application.
bool recording_in_front(vapi::ChannelRecord* channel);
