# A gdb frame filter that leaves the foundation's return stub out of backtraces, so that `bt`
# ends at the module's entry. peirun writes this file beside the foundation's symbol file,
# after a line that sets FOUNDATION_FRAME to the stub frame's name; `bt -no-filters` still
# shows the stub's frame, and `up` still reaches it.
import gdb
from gdb.FrameDecorator import FrameDecorator


class _PlainName(FrameDecorator):
    """Prints a frame's function as gdb's own backtrace does: without its parameter types."""

    def function(self):
        name = super().function()
        if not isinstance(name, str) or not name.endswith(")"):
            return name
        depth = 0
        for at in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[at], 0)
            if depth == 0:
                return name[:at]
        return name


class _FoundationFrames:
    def __init__(self):
        self.name = "peirun foundation frames"
        self.priority = 100
        self.enabled = True
        gdb.current_progspace().frame_filters[self.name] = self

    def filter(self, frames):
        return (_PlainName(f) for f in frames
                if f.inferior_frame().name() != FOUNDATION_FRAME)


_FoundationFrames()
