#include "web/page_subst.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sys/logger.h"
#include "web/web_trace.h"

namespace {

// An inserted value still being scanned: where it ends and how deep it is nested.
struct Region {
    std::size_t end;
    int depth;
};

}  // namespace

int subst_variables(char* data, int length, int max_length, int* used, const SubstOptions& options) {
    if (options.lookup == nullptr || length <= 0) {
        *used = std::max(length, 0);
        return *used;
    }
    std::string t(data, static_cast<std::size_t>(length));
    const std::size_t limit = static_cast<std::size_t>(max_length);
    std::vector<Region> regions;
    std::size_t original_from = 0;  // t[original_from, end) is input not yet replaced
    std::size_t pos = 0;
    std::size_t scan_end = std::string::npos;
    int substitutions = 0;

    while (pos < t.size()) {
        const std::size_t open = t.find("$$", pos);
        if (open == std::string::npos) break;
        const bool in_value = open < original_from;
        const std::size_t close = t.find("$$", open + 2);
        if (close == std::string::npos) {
            web_trace("No matching $$ found (partial=%s)\r\n", t.c_str() + open);
            // A mark inside an inserted value, or at the end of the file, is plain text.
            if (!in_value && !options.final_chunk) scan_end = open;
            break;
        }
        const std::size_t after = close + 2;
        while (!regions.empty() && regions.back().end <= open) regions.pop_back();
        const int depth = regions.empty() ? 0 : regions.back().depth + 1;
        if (depth >= kMaxSubstDepth || substitutions >= kMaxSubstitutions) {
            pos = after;
            continue;
        }
        const std::string name = t.substr(open + 2, close - open - 2);
        SubstRecord rec{};
        rec.name = name.c_str();
        ++substitutions;
        if (options.lookup(&rec, options.context) < 0) {
            web_trace("Variable lookup for %s failed\r\n", name.c_str());
            pos = after;
            continue;
        }
        rec.value[kSubstValueSize - 1] = '\0';
        const std::size_t value_len = std::strlen(rec.value);
        web_trace("Http subst [%s] = [%s]\r\n", name.c_str(), rec.value);
        const std::size_t var_len = after - open;
        if (t.size() - var_len + value_len >= limit) {
            web_trace("Exceeded buffer length\r\n");
            if (!in_value) {
                scan_end = open;
                break;
            }
            pos = after;  // a variable of an inserted value stays as it is
            continue;
        }
        t.replace(open, var_len, rec.value, value_len);
        const std::size_t value_end = open + value_len;
        for (Region& r : regions) r.end = r.end >= after ? r.end + value_len - var_len : value_end;
        regions.push_back({value_end, depth});
        original_from = after <= original_from ? original_from + value_len - var_len : value_end;
        pos = open;
    }

    if (scan_end == std::string::npos) {
        scan_end = t.size();
        // A "$" at the very end may be the first half of a mark cut by the end of the text.
        if (!options.final_chunk && scan_end > original_from && t[scan_end - 1] == '$' &&
            (scan_end < 2 || t[scan_end - 2] != '$')) {
            web_trace("Last char maybe a single $\r\n");
            --scan_end;
        }
    }
    const std::size_t tail = t.size() - scan_end;  // input bytes to be read again
    std::memcpy(data, t.data(), scan_end);
    data[scan_end] = '\0';
    *used = length - static_cast<int>(tail);
    web_trace("_HttpSubst in=%d, out=%d, used=%d\r\n", length, static_cast<int>(scan_end), *used);
    return static_cast<int>(scan_end);
}
