// Command 160 as the call server may send it: any bytes, any nation of the sets. The plan
// never reads past the command, names its prompt number, and queues at most a channel's
// prompt list; a refused command queues nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vsf/dispatch_table.h"
#include "vsf/prompt_command.h"

namespace {

std::uint8_t g_nations[3];
std::uint8_t nation_of(int set) { return set >= 1 && set <= 3 ? g_nations[set - 1] : 255; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    for (int i = 0; i < 3; ++i) g_nations[i] = data[i];
    const std::span<const std::uint8_t> command(data + 3, size - 3);

    vsf::PromptCommand c;
    const bool ok = vsf::read_prompt_command(command, &c);
    if (ok && (c.length < 2 || command.size() < 3u + c.length || c.params.size() != c.length - 2u ||
               c.params.data() + c.params.size() > command.data() + command.size()))
        std::abort();

    const vsf::PromptPlan plan = vsf::plan_prompt_command(command, nation_of);
    if (plan.phrase.prompts.size() > vsf::kMaxPhraseEntries) std::abort();
    if (!ok && (plan.phrase.kind != vsf::PhraseOutcome::Kind::kReject || !plan.phrase.prompts.empty())) std::abort();
    if (plan.play_all && !plan.phrase.prompts.empty()) std::abort();
    const bool demonstration = c.prompt >= 244 && c.prompt <= 249;
    if (ok && !demonstration && plan.phrase.number != c.prompt) std::abort();
    return 0;
}
