// The three standard descriptors, made safe to rely on at start-up.
//
// A program started with standard output or standard error closed would hand descriptor 1 or
// 2 to the first file it opens, and every line meant for the terminal would then land in that
// file: a saved protocol would collect the terminal's text and notes. Call this first thing in
// main(), before anything is opened.
#pragma once

namespace plat {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (standard input for
// reading, the two others for writing). Returns false when one of them could not be filled;
// the caller should then stop before it opens anything.
bool OpenClosedStandardStreams();

}  // namespace plat
