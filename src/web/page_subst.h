// Page variables: a name between two "$$" marks in a page or script, replaced by its value
// as the file is sent.
#pragma once

// The argument of the page-variable lookup: the name without its marks and room for the
// value (at most 199 characters and the terminator).
inline constexpr int kSubstValueSize = 200;
struct SubstRecord {
    const char* name;
    char value[kSubstValueSize];
};

// A lookup: 0 or more when *value was filled, negative for an unknown name (the variable stays
// in the page with its marks).
using SubstLookup = int (*)(SubstRecord* record, void* context);

// Values are scanned again after they are inserted, so a value may name further variables;
// a value that names itself stops here.
inline constexpr int kMaxSubstDepth = 4;
// Substitutions in one call, whatever the nesting.
inline constexpr int kMaxSubstitutions = 1024;

struct SubstOptions {
    SubstLookup lookup = nullptr;  // null: the text is left as it is
    void* context = nullptr;
    // The text ends the file: nothing is held back for a later read (an unmatched "$$" or a
    // trailing "$" is sent as it is).
    bool final_chunk = false;
};

// Substitutes the variables of data[0, length) in place. data holds max_length + 1 bytes and
// max_length > length. Returns the output length; *used is the number of input bytes that
// output covers: the rest (a variable cut by the end of the text, one that does not fit, a
// trailing "$") is to be read again with the next text. When *used is 0 the caller must send
// the text unsubstituted to make progress.
int subst_variables(char* data, int length, int max_length, int* used, const SubstOptions& options);
