// A symbol file for the board's side of the entry call, so that gdb can rebuild the entry's
// tail call and end the backtrace at the foundation.
//
// The entry jumps to InstallMemoryInitPolicy instead of calling it, so no frame of it is left
// on the stack. gdb puts such a frame back when the caller's debug information has a call
// site at the return address that names the function it called, and the function's own has
// the tail call (GCC emits that one). The foundation's return stub has no debug information;
// this file gives it: a function of the stub's address with a call site returning there whose
// callee is PeimEntryPoint, and call-frame information in which the stub's return address is
// undefined, so that its frame is the outermost one. It is loaded without an offset
// (`add-symbol-file FILE`), as the stub lies at the same address in every boot. Beside it, a
// frame filter for gdb (`source FILE`) leaves the stub's frame out of backtraces, so that they
// end at the entry.
#pragma once

#include <string>

namespace emu {

// The name gdb gives the stub's frame.
inline constexpr const char* kFoundationFrameName = "FoundationReturnStub";

// Writes the symbol file to `path`; an image::FormatError when it cannot be written.
void WriteFoundationSymbols(const std::string& path);

// Writes the frame filter to `path`; an image::FormatError when it cannot be written.
void WriteFoundationFrameFilter(const std::string& path);

}  // namespace emu
