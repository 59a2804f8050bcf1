// Exit statuses shared by the command-line front ends.
#pragma once

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitViolation = 1;  // peirun: a violation ended or marked the boot
constexpr int kExitBadInput = 2;   // a bad usage, image, scenario or store; the message names it
constexpr int kExitInternal = 3;   // a broken invariant of the tool itself ("internal error: ...")

}  // namespace cli
