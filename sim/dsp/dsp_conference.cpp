// The DSP's conference mixer: conferences made and removed on the device's supervisory
// channel, and participants, which take a channel of the channel pool.
#include "dsp/dsp_emulator.h"

namespace sim {

std::map<std::uint16_t, std::set<std::uint16_t>> DspEmulator::conferences() const {
    std::lock_guard<std::mutex> hold(mu_);
    return conferences_;
}

void DspEmulator::state_next_conference(std::uint16_t conference) {
    std::lock_guard<std::mutex> hold(mu_);
    stated_conference_ = conference;
}

// Parameter words count from the reserved word: words[1] is command offset 8.
bool DspEmulator::conference_answer_locked(const DspCommand& c, std::uint16_t* status, std::uint16_t* result) {
    const auto word = [&](std::size_t i) -> std::uint16_t { return i < c.words.size() ? c.words[i] : 0xFFFF; };
    switch (c.function_code) {
        case kCreateConference: {
            if (stated_conference_) {
                *result = *stated_conference_;
                stated_conference_.reset();
                if (*result < kDspConferenceCount) conferences_[*result];
                return true;
            }
            for (std::uint16_t id = 0; id < kDspConferenceCount; ++id) {
                if (conferences_.count(id) == 0) {
                    conferences_[id];
                    *result = id;
                    return true;
                }
            }
            *status = kNoFreeConference;
            return true;
        }
        case kDestroyConference: {
            const auto it = conferences_.find(word(1));
            if (it == conferences_.end()) {
                *status = kNoSuchConference;
                return true;
            }
            // Participants still mixed in go with it.
            for (const std::uint16_t ch : it->second) channels_.erase(ch);
            conferences_.erase(it);
            return true;
        }
        case kCreateParticipant: {
            // Side at offset 8, time slot at 10, conference at 12.
            const auto it = conferences_.find(word(3));
            if (it == conferences_.end()) {
                *status = kNoSuchConference;
                return true;
            }
            *status = allocate_locked(result);
            if (*status == 0) it->second.insert(*result);
            return true;
        }
        case kDestroyParticipant: {
            // Participant channel at offset 8, conference at 10.
            const auto it = conferences_.find(word(2));
            if (it == conferences_.end() || it->second.erase(word(1)) == 0) {
                *status = it == conferences_.end() ? kNoSuchConference : kNoSuchChannel;
                return true;
            }
            channels_.erase(word(1));
            return true;
        }
        default:
            return false;
    }
}

}  // namespace sim
