// The I/O port of the virtual machine's debug console, for both worlds: the policy dump and the
// test PEIMs write there, and the host side reads what they wrote or finds their writes in
// QEMU's access trace. A pure definition.
#pragma once

#define DEBUG_CONSOLE_PORT_NUMBER 0x402
