# A gdb session (run with `gdb -batch -nx -x SaferModeCheck.py`, QEMU waiting with -S on its
# gdb stub) that watches the module's safer-mode check on a QEMU board:
#
# - finds the module where the PEI core has loaded it: a read watchpoint on a configuration
#   register only the module reads (0:0:0 register 0xE4 through the window at 0xE0000000)
#   stops inside it, and its TE header is found below that instruction;
# - answers its CPUID leaf 1 with the SMX feature flag (ECX bit 6) set, which TCG cannot;
# - can make its first TPM_ACCESS reads through the CPU I/O PPI read "not valid", as a TPM
#   does that has not finished its start-up, and logs them;
# - stops at every WRMSR it executes and logs the index and the value, once execution has gone
#   on to the next instruction (a fault would have gone elsewhere, and the log ends there).
#
# Settings, from the environment:
#   SMX_GDB_PORT           QEMU's gdb stub on 127.0.0.1
#   SMX_MODULE_TE          the module's TE image (its header identifies the loaded copy)
#   SMX_LOG                the log to write, one event a line (below)
#   SMX_SET_SMX            1 (default) to set ECX bit 6 of CPUID leaf 1, 0 to leave it
#   SMX_INVALID_TPM_READS  how many of the first TPM_ACCESS reads to answer with
#                          SMX_INVALID_TPM_VALUE (default 0 reads, value 0x00)
#
# The module's code is decoded as 32-bit code by objdump from its TE file, not by gdb, which
# decodes as the stub's architecture says: x86-64 on qemu-system-x86_64, whose PEI phase is
# 32-bit all the same. Registers are read by the names both architectures know.
#
# The log:
#   MODULE te <TE header address> cpuid <n> wrmsr <n> calls <n>
#   CPUID leaf <eax in> eax <out> ebx <out> ecx <out, as the module sees it> edx <out>
#   TPM_ACCESS <value the module got> tpm <value the TPM gave>   (only while reads are to be
#                                   made invalid: otherwise the access trace has them)
#   WRMSR index <ecx> value <edx:eax> next <the address after it, where execution went on>
#   END <why the session ended>
import os
import re
import struct
import subprocess
import time

import gdb

TE_SIGNATURE = b"VZ"
TE_HEADER_SIZE = 40
TE_IDENTITY_BYTES = 16  # signature to BaseOfCode; the loader rewrites ImageBase after them
SEARCH_BELOW_PC = 0x10000
ANCHOR_ADDRESS = 0xE00000E4
TPM_ACCESS_ADDRESS = 0xFED40000
CPUID_VERSION_INFO = 1
CPUID_ECX_SMX = 1 << 6
# The session may start before QEMU listens: it tries for this long.
CONNECT_ATTEMPTS = 200
CONNECT_PAUSE_SECONDS = 0.05
# objdump's line of one instruction: offset, its bytes, the instruction.
OBJDUMP_LINE = re.compile(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t(.*)$")


def Setting(name, default):
    return int(os.environ.get(name, default), 0)


def ReadU32(address):
    return struct.unpack("<I", bytes(gdb.selected_inferior().read_memory(address, 4)))[0]


def Register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF


class ModuleImage:
    """The module's TE file: its identifying header bytes and where its code lies in it."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.bytes = f.read()
        if self.bytes[:2] != TE_SIGNATURE:
            raise gdb.GdbError(path + " is not a TE image")
        self.stripped = struct.unpack_from("<H", self.bytes, 6)[0]
        count = self.bytes[4]
        self.code = []  # (start, end) file offsets of each executable section
        for index in range(count):
            at = TE_HEADER_SIZE + 40 * index
            size, rva, raw_size, _ = struct.unpack_from("<IIII", self.bytes, at + 8)
            characteristics = struct.unpack_from("<I", self.bytes, at + 36)[0]
            if characteristics & 0x20000000:  # IMAGE_SCN_MEM_EXECUTE
                start = rva - self.stripped + TE_HEADER_SIZE
                self.code.append((start, start + min(size, raw_size)))

    def Instructions(self):
        """(file offset, length, instruction text) of each instruction of the code."""
        for start, end in self.code:
            listing = subprocess.run(
                ["objdump", "-D", "-b", "binary", "-m", "i386", "--insn-width=16",
                 "--start-address=%d" % start, "--stop-address=%d" % end, self.path],
                check=True, capture_output=True, text=True).stdout
            for line in listing.splitlines():
                match = OBJDUMP_LINE.match(line)
                if match:
                    yield int(match[1], 16), len(match[2].split()), match[3].strip()

    def FindBelow(self, pc):
        """The TE header of the loaded copy that holds pc, or None."""
        low = max(pc - SEARCH_BELOW_PC, 0) & ~3
        memory = bytes(gdb.selected_inferior().read_memory(low, pc - low + 1))
        identity = self.bytes[:TE_IDENTITY_BYTES]
        at = memory.rfind(identity)
        while at >= 0:
            if at % 4 == 0 and pc - (low + at) < len(self.bytes):
                return low + at
            at = memory.rfind(identity, 0, at)
        return None


class Session:
    def __init__(self):
        self.module = ModuleImage(os.environ["SMX_MODULE_TE"])
        self.log = open(os.environ["SMX_LOG"], "w", buffering=1)
        self.set_smx = Setting("SMX_SET_SMX", "1") != 0
        self.invalid_left = Setting("SMX_INVALID_TPM_READS", "0")
        self.invalid_value = Setting("SMX_INVALID_TPM_VALUE", "0")
        self.sites = {}  # address -> (kind, length)
        self.breakpoints = {}  # address -> its breakpoint
        self.after = {}  # address right after a site whose instruction is running -> the site
        self.before = {}  # site -> eax, ecx, edx when it was reached

    def Write(self, line):
        self.log.write(line + "\n")

    def Run(self):
        gdb.execute("set pagination off")
        gdb.execute("set confirm off")
        # Left in place across stops: QEMU drops all its translated code at every insertion
        # and removal of a breakpoint, which the board's clock pays for.
        gdb.execute("set breakpoint always-inserted on")
        try:
            self.Connect()
            self.FindModule()
            while True:
                gdb.execute("continue", to_string=True)
                self.Stopped(Register("pc"))
        except gdb.error as e:
            self.Write("END " + str(e).splitlines()[0])

    def Connect(self):
        target = "target remote 127.0.0.1:%d" % Setting("SMX_GDB_PORT", "0")
        for _ in range(CONNECT_ATTEMPTS - 1):
            try:
                gdb.execute(target, to_string=True)
                return
            except gdb.error:
                time.sleep(CONNECT_PAUSE_SECONDS)
        gdb.execute(target, to_string=True)

    # Runs to the anchor read until it is made from inside the module; sets the breakpoints.
    def FindModule(self):
        watch = gdb.Breakpoint("*(unsigned int *)0x%x" % ANCHOR_ADDRESS, gdb.BP_WATCHPOINT,
                               gdb.WP_READ, internal=True)
        while True:
            gdb.execute("continue", to_string=True)
            base = self.module.FindBelow(Register("pc"))
            if base is not None:
                break
        watch.delete()
        self.Disassemble(base)
        self.Write("MODULE te 0x%08x cpuid %d wrmsr %d calls %d" % (
            base, *[sum(1 for k, _ in self.sites.values() if k == kind)
                    for kind in ("cpuid", "wrmsr", "call")]))

    def Disassemble(self, base):
        for offset, length, text in self.module.Instructions():
            words = text.split()
            kind = words[0] if words else ""
            call = kind == "call" and "*" in text
            if kind in ("cpuid", "wrmsr") or (call and self.invalid_left > 0):
                self.sites[base + offset] = (kind, length)
                self.Arm(base + offset)

    # Each site has one breakpoint, either on the instruction or right after it. It moves
    # between the two, and is never left where execution goes on: gdb would step over it, and
    # QEMU drops all its translated code for a single step too.
    def Arm(self, address):
        self.breakpoints[address] = gdb.Breakpoint("*0x%x" % address, internal=True)

    def Move(self, old, new):
        self.breakpoints.pop(old).delete()
        if new is not None:
            self.Arm(new)

    def Stopped(self, pc):
        if pc in self.after:
            site = self.after.pop(pc)
            self.Move(pc, site)
            self.After(site, pc)
            return
        kind, length = self.sites.get(pc, ("", 0))
        if kind == "call" and not self.TpmRead():
            self.Move(pc, None)  # this site makes another call: not watched again
            return
        if kind:
            self.before[pc] = (Register("eax"), Register("ecx"), Register("edx"))
            self.after[pc + length] = pc
            self.Move(pc, pc + length)

    def After(self, site, pc):
        kind, _ = self.sites[site]
        eax, ecx, edx = self.before.pop(site)
        if kind == "cpuid":
            if eax == CPUID_VERSION_INFO and self.set_smx:
                gdb.execute("set $ecx = $ecx | %d" % CPUID_ECX_SMX)
            self.Write("CPUID leaf %08x eax %08x ebx %08x ecx %08x edx %08x" % (
                eax, Register("eax"), Register("ebx"), Register("ecx"), Register("edx")))
        elif kind == "wrmsr":
            self.Write("WRMSR index %08x value %08x%08x next 0x%08x" % (ecx, edx, eax, pc))
        else:
            self.TpmReturn()

    # At a call through a pointer: whether it is a CPU I/O PPI MemRead8 of TPM_ACCESS
    # (its 64-bit address argument after PeiServices and This).
    def TpmRead(self):
        esp = Register("esp")
        return (ReadU32(esp + 8), ReadU32(esp + 12)) == (TPM_ACCESS_ADDRESS, 0)

    # Back from a TPM_ACCESS read: logs it, and makes it "not valid" while any are left to.
    def TpmReturn(self):
        given = Register("eax") & 0xFF
        seen = given
        if self.invalid_left > 0:
            self.invalid_left -= 1
            seen = self.invalid_value & 0xFF
            gdb.execute("set $eax = ($eax & 0xffffff00) | %d" % seen)
        self.Write("TPM_ACCESS %02x tpm %02x" % (seen, given))


Session().Run()
