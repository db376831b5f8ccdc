// The progress markers in script output, as it arrives: a stream cut into
// reads of arbitrary sizes goes through the relay's line assembly, and
// every line it hands on goes to the marker recogniser.
//
// Properties: a line the relay marks as holding no head holds none; no
// line reports more than one stage; a line reports a stage
// exactly when it holds one of the six markers, and then the stage of the
// first marker in table order that it holds; every stage reported is 0 in
// value and one of the six marker stages.

#include "fuzz_check.h"
#include "line_model.h"

#include <string.h>

namespace
{

const struct {
    const char *text;
    int stage;
} markers[] = {
    {"xfermig: Checking packages availability", 12},
    {"xfermig: Connecting to NBD", 5},
    {"xfermig: Writing GRUB to NBD (stage1)", 6},
    {"xfermig: Copying data, take a while...", 8},
    {"xfermig: Installing packages...", 13},
    {"xfermig: Unmounting NBD", 9},
};

std::vector<int> stages; // reported for the line being handled

BOOL on_progress(void *, HXNBD_MIG_STAGE stage, uint64_t value)
{
    FUZZ_CHECK(value == 0);
    stages.push_back(stage);
    return 1;
}

void check(PHXNBD_MIG_CTX ctx, const char *line)
{
    stages.clear();
    read_progress(ctx, line);
    FUZZ_CHECK(stages.size() <= 1);
    int want = -1;
    for (const auto &m : markers) {
        if (strstr(line, m.text) != nullptr) {
            want = m.stage;
            break;
        }
    }
    if (want < 0)
        FUZZ_CHECK(stages.empty());
    else
        FUZZ_CHECK(stages.size() == 1 && stages[0] == want);
}

int handle(struct relay *rl, const struct relay_line *l)
{
    // A line the relay says cannot hold a head holds none.
    if (!l->may_mark)
        FUZZ_CHECK(memmem(l->text, l->len, "xfermig: ", 9) == nullptr);
    check(rl->ctx, l->text);
    // The recogniser given the line's length sees the same line: nothing
    // behind a NUL byte counts.
    std::vector<int> by_string = stages;
    stages.clear();
    read_progress_text(rl->ctx, l->text, l->len);
    FUZZ_CHECK(stages == by_string);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    chunked_input in = split_input(data, size);
    struct _HXNBD_MIG_CTX ctx = test_context(1, nullptr, on_progress, nullptr);
    struct relay rl;
    relay_init(&rl, &ctx, handle, nullptr, 1, "fuzz");
    feed_in_reads(in.stream, in.sizes, &rl);
    // The same text as one line, unassembled.
    std::string whole = in.stream.substr(0, in.stream.find('\n'));
    check(&ctx, whole.data());
    stages.clear();
    read_progress_text(&ctx, whole.data(), whole.size());
    std::vector<int> by_length = stages;
    check(&ctx, whole.data());
    FUZZ_CHECK(stages == by_length);
    return 0;
}
