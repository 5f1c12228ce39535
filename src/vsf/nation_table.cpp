/*
 * Builds the table of country codes, dialling codes and nation ids from the literals below, and
 * holds the language names that go with it. Position is the link between them: row i gets id i +
 * 1, and tblLang has the same nation at that index, with index 0 for an unknown one. find_nation
 * gets from a text to a row, whose id language_name turns into a name. The tables are constant, so
 * no call has to prepare them.
 */
#include "vsf/nation_table.h"

#include <cstring>

namespace vsf {
namespace {

// digits should have at most four characters, because pack_dialling_code ignores what follows the
// fourth.
struct Source {
    const char* code;
    const char* digits;
};

// In the table's fixed order: the position gives the nation id.
constexpr Source kSource[kNations] = {
    {"QJ", "1"},   {"AR", "54"},  {"AS", "61"},  {"BR", "973"}, {"BD", "880"}, {"BG", "32"},  {"BV", "591"},
    {"BZ", "55"},  {"BN", "673"}, {"BM", "95"},  {"CR", "237"}, {"CL", "56"},  {"CN", "86"},  {"TW", "886"},
    {"CB", "57"},  {"CT", "506"}, {"CP", "357"}, {"CZ", "42"},  {"DM", "45"},  {"ED", "593"}, {"EG", "20"},
    {"EV", "503"}, {"ET", "251"}, {"FJ", "679"}, {"FL", "358"}, {"FR", "33"},  {"GB", "241"}, {"GM", "49"},
    {"GN", "233"}, {"GR", "30"},  {"GU", "671"}, {"GT", "502"}, {"GY", "592"}, {"HT", "509"}, {"HD", "504"},
    {"HK", "852"}, {"ID", "91"},  {"IN", "62"},  {"IR", "98"},  {"IQ", "964"}, {"IL", "353"}, {"IS", "972"},
    {"IT", "39"},  {"JP", "81"},  {"JD", "962"}, {"KN", "254"}, {"KR", "82"},  {"KW", "965"}, {"LB", "231"},
    {"LY", "218"}, {"LX", "352"}, {"ML", "60"},  {"MT", "356"}, {"MC", "52"},  {"MN", "377"}, {"MR", "212"},
    {"NT", "31"},  {"NZ", "64"},  {"NG", "234"}, {"NW", "47"},  {"OM", "968"}, {"PK", "92"},  {"PM", "507"},
    {"PN", "675"}, {"PG", "595"}, {"PR", "51"},  {"PP", "63"},  {"PL", "48"},  {"PT", "351"}, {"QT", "974"},
    {"RM", "40"},  {"SD", "966"}, {"SN", "221"}, {"SG", "65"},  {"SA", "27"},  {"SP", "34"},  {"SK", "94"},
    {"SZ", "268"}, {"SW", "46"},  {"SL", "41"},  {"TL", "66"},  {"TN", "216"}, {"TK", "90"},  {"UE", "971"},
    {"UK", "44"},  {"UG", "598"}, {"VZ", "58"},  {"YR", "967"}, {"CS", "7"},
};

// For i = 3, "BR" and "973" become code "BR", dialling code 0x973F and id 4. The array starts
// zeroed, which supplies the NUL after the two letters.
constexpr std::array<NationRow, kNations> make_table() {
    std::array<NationRow, kNations> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i].code[0] = kSource[i].code[0];
        t[i].code[1] = kSource[i].code[1];
        t[i].dialling_code = pack_dialling_code(kSource[i].digits);
        t[i].id = static_cast<std::uint8_t>(i + 1);
    }
    return t;
}

}  // namespace

const std::array<NationRow, kNations> nation_id = make_table();

// The order must follow kSource: GM is its 28th row and "German" stands at index 28. A nation
// inserted in the middle would shift all later ids, so both lists have to change together.
const char tblLang[kNations + 1][kLanguageNameSize] = {
    "N/A",        "English(US)", "ARGENTINA",  "Australian", "BAHRAIN",     "BANGLADESH",  "BELGIUM",
    "BOLIVIA",    "Brazil",      "BRUNEI",     "BURMA",      "CAMEROON",    "CHILE",       "Chinese",
    "TAIWAN",     "COLOMBIA",    "COSTARICA",  "CYPRUS",     "CZECH",       "Danish",      "ECUADOR",
    "EGYPT",      "ELSALVARDOR", "ETHIOPIA",   "FIJI",       "Finnish",     "French",      "GABON",
    "German",     "GHANA",       "GREECE",     "GUAM",       "GUATEMALA",   "GUYANA",      "HAITI",
    "HONDURAS",   "HONGKONG",    "INDIA",      "INDONESIA",  "IRAN",        "IRAQ",        "IRELAND",
    "Hebrew",     "Italian",     "Japanese",   "JORDAN",     "KENYA",       "Korean",      "KUWAIT",
    "LIBERIA",    "LIBYA",       "LUXEMBOURG", "MALAYSIA",   "MALTA",       "MEXICO",      "MONACO",
    "MOROCCO",    "Dutch",       "NEWZILAND",  "NIGERIA",    "Norwegian",   "OMAN",        "PAKISTAN",
    "PANAMA",     "PNG",         "PARAGUAY",   "PERU",       "PHILIPPINES", "POLAND",      "Portuguess",
    "QUTAR",      "RUMANIA",     "SAUDI",      "SENEGAL",    "SINGAPORE",   "SOUTHAFRICA", "Spanish",
    "SRILANKA",   "SWAZILAND",   "Swedish",    "SWITZELAND", "THAILAND",    "TUNISIA",     "Turkish",
    "UAE",        "English(UK)", "URUGUAY",    "VENEZUELA",  "YAR",         "Russian",
};

// Case matters and characters after the second are ignored: "UK12" finds UK, "uk" finds nothing.
// The result points into the constant table, so it stays valid and must not be freed.
const NationRow* find_nation(std::string_view text) {
    if (text.size() < 2) return nullptr;
    for (const NationRow& row : nation_id) {
        if (text[0] == row.code[0] && text[1] == row.code[1]) return &row;
    }
    return nullptr;
}

// Id 0 and ids above 89, kUnknownNation among them, fall back to index 0 instead of reading past
// the table.
const char* language_name(std::uint8_t id) { return id >= 1 && id <= kNations ? tblLang[id] : tblLang[0]; }

}  // namespace vsf
