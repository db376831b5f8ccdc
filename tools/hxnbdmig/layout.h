// The layout of the block below the log lines on a terminal: a status
// line, then one bar per disk, fitted to the terminal's width. Pure.
#ifndef HXNBDMIG_LAYOUT_H
#define HXNBDMIG_LAYOUT_H

#include "verdict.h"

#include <cstdint>
#include <string>
#include <vector>

// The block's lines joined by '\n', none longer than cols - 1. ended
// holds each disk's outcome once the run has ended, else it is empty.
std::string layout_block(const run_record &r, unsigned cols,
                         uint64_t elapsed_ms,
                         const std::vector<outcome> &ended);

// The length of each line of a block.
std::vector<size_t> layout_lengths(const std::string &block);

// Moves to the start of a block drawn with these line lengths and erases
// it, on a terminal that is cols wide now (it may have wrapped them).
std::string layout_erase(const std::vector<size_t> &lengths, unsigned cols);

#endif
