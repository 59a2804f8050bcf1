/*
 * Plays the firmware foundation for the guest. WriteTables lays out the service table, the CPU I/O
 * and variable PPIs and a block of one-byte stubs in guest memory, with each function pointer
 * aimed at its own stub. Call turns a stub address into a handler, passes it the arguments from
 * the guest stack and puts the result in EAX. The PPI, HOB, pool and variable handlers run their
 * work through Serve, which counts calls and applies the scenario's faults, then trace an event
 * with the final status. Reset belongs before a boot, since the PPI list and call counts otherwise
 * carry over.
 */
#include "Foundation.h"

#include <cstring>

#include "image/Guids.h"
#include "image/Utf8.h"

namespace emu {
namespace {

constexpr uint32_t kMaxNameLength = 1024;  // UTF-16 code units before the NUL
constexpr uint32_t kMaxDescriptors = 64;   // longest PPI list InstallPpi walks

// An entry's position fixes both its slot in the guest's table and its stub address, and Stubs
// binds handlers by position (13 is AllocatePool), so inserting or reordering names here means
// changing those offsets too.
constexpr const char* kServiceMembers[] = {
    "InstallPpi",       "ReInstallPpi",    "LocatePpi",          "NotifyPpi",
    "GetBootMode",      "SetBootMode",     "GetHobList",         "CreateHob",
    "FfsFindNextVolume", "FfsFindNextFile", "FfsFindSectionData", "InstallPeiMemory",
    "AllocatePages",    "AllocatePool",    "CopyMem",            "SetMem",
    "ReportStatusCode", "ResetSystem"};
constexpr const char* kCpuIoMembers[] = {
    "CpuIo.Mem.Read",  "CpuIo.Mem.Write",  "CpuIo.Io.Read",    "CpuIo.Io.Write",
    "CpuIo.IoRead8",   "CpuIo.IoRead16",   "CpuIo.IoRead32",   "CpuIo.IoRead64",
    "CpuIo.IoWrite8",  "CpuIo.IoWrite16",  "CpuIo.IoWrite32",  "CpuIo.IoWrite64",
    "CpuIo.MemRead8",  "CpuIo.MemRead16",  "CpuIo.MemRead32",  "CpuIo.MemRead64",
    "CpuIo.MemWrite8", "CpuIo.MemWrite16", "CpuIo.MemWrite32", "CpuIo.MemWrite64"};
constexpr const char* kVariableMembers[] = {"GetVariable", "GetNextVariableName"};
constexpr uint32_t kServiceCountInTable = std::size(kServiceMembers);
constexpr uint32_t kCpuIoCount = std::size(kCpuIoMembers);
constexpr uint32_t kVariableCount = std::size(kVariableMembers);

// Stub addresses: the return stub first, then the table's functions, the CPU I/O PPI's
// and the variable PPI's, one byte each.
constexpr uint32_t kFirstServiceStub = kTrapBase + 1;
constexpr uint32_t kFirstCpuIoStub = kFirstServiceStub + kServiceCountInTable;
constexpr uint32_t kFirstVariableStub = kFirstCpuIoStub + kCpuIoCount;
// With 18 services, 20 CPU I/O members and 2 variable members this is 41: offset 0 is the return
// stub, then 1 to 18, 19 to 38 and 39 to 40.
constexpr uint32_t kStubCount = 1 + kServiceCountInTable + kCpuIoCount + kVariableCount;

}  // namespace

// Built once, on first use. The index of an entry is its address minus kTrapBase, so the push
// order must match the kFirst...Stub constants. A null handler means the call is marked and
// answered with kEfiUnsupported.
const std::vector<Foundation::Stub>& Foundation::Stubs() {
  static const std::vector<Stub> stubs = [] {
    std::vector<Stub> s;
    s.push_back({"return", nullptr});
    for (const char* name : kServiceMembers) s.push_back({name, nullptr});
    for (const char* name : kCpuIoMembers) s.push_back({name, nullptr});
    for (const char* name : kVariableMembers) s.push_back({name, nullptr});
    auto set = [&s](uint32_t address, Handler h) { s[address - kTrapBase].handler = h; };
    set(kFirstServiceStub + 0, &Foundation::InstallPpi);
    set(kFirstServiceStub + 2, &Foundation::LocatePpi);
    set(kFirstServiceStub + 6, &Foundation::GetHobList);
    set(kFirstServiceStub + 13, &Foundation::AllocatePool);
    set(kFirstCpuIoStub + 6, &Foundation::IoRead32);
    set(kFirstCpuIoStub + 12, &Foundation::MemRead8);
    set(kFirstVariableStub + 0, &Foundation::GetVariable);
    return s;
  }();
  return stubs;
}

// The variable PPI is written whatever the scenario says; whether LocatePpi finds it depends on
// the entry Reset adds.
void Foundation::WriteTables(uc_engine* uc) {
  // Each stub is a return instruction, so once Call has set EAX the guest goes back to its caller
  // by executing the stub itself.
  std::vector<uint8_t> trap(kTrapSize, kRetOpcode);
  uc_mem_write(uc, kTrapBase, trap.data(), trap.size());

  auto put32 = [uc](uint32_t address, uint32_t value) { uc_mem_write(uc, address, &value, 4); };
  put32(kServicesCell, kServicesTable);
  uc_mem_write(uc, kServicesTable, &kServicesSignature, 8);
  put32(kServicesTable + 8, kServicesRevision);
  put32(kServicesTable + 12, kServicesHeaderSize);
  put32(kServicesTable + 16, 0);  // CRC32
  put32(kServicesTable + 20, 0);  // Reserved
  for (uint32_t i = 0; i < kServiceCountInTable; ++i)
    put32(kServicesTable + kServicesFirstFunction + 4 * i, kFirstServiceStub + i);
  put32(kServicesTable + kServicesCpuIoMember, kCpuIoPpi);
  put32(kServicesTable + kServicesPciCfgMember, 0);
  for (uint32_t i = 0; i < kCpuIoCount; ++i) put32(kCpuIoPpi + 4 * i, kFirstCpuIoStub + i);
  for (uint32_t i = 0; i < kVariableCount; ++i) put32(kVariablePpi + 4 * i, kFirstVariableStub + i);
  uc_mem_write(uc, kVariablePpiGuidAddress, &image::kReadOnlyVariablePpiGuid, sizeof image::kReadOnlyVariablePpiGuid);
  // The descriptor holds guest addresses, which is why the GUID has its own copy in guest memory.
  // The terminate flag makes this a complete list of one.
  PpiDescriptor descriptor{kPpiFlag | kTerminateListFlag, kVariablePpiGuidAddress, kVariablePpi};
  uc_mem_write(uc, kVariableDescriptor, &descriptor, sizeof descriptor);
}

void Foundation::Reset(const Scenario& s) {
  ppis_.clear();
  if (s.variableService) ppis_.push_back({image::kReadOnlyVariablePpiGuid, kVariableDescriptor, kVariablePpi});
  // Fault call numbers count from 1 within a boot, so the counters have to start at zero.
  calls_.fill(0);
  installDescriptor_.reset();
  installed_ = false;
}

// Returns false when the address is no stub, including the part of the trap area past the last
// one. True means the call was dealt with, even if that meant stopping the session.
bool Foundation::Call(uint32_t address) {
  if (address < kTrapBase || address >= kTrapBase + kStubCount) return false;
  const Stub& stub = Stubs()[address - kTrapBase];
  uint32_t esp;
  uc_reg_read(session_.uc, UC_X86_REG_ESP, &esp);
  // ESP points at the return address on entry to a stub. If that can't be read there are no
  // arguments to fetch and nowhere to return to, so the run stops.
  if (!session_.ReadU32(esp)) {
    session_.Stop(std::string("call to ") + stub.name + " with the stack pointer " + Hex(esp, 8) +
                  " outside the stack");
    return true;
  }
  Args args;
  // The first argument lies just above the return address, at ESP + 4. Every slot is read whatever
  // the function takes, so an unreadable one becomes 0 instead of an error.
  for (uint32_t i = 0; i < std::size(args.v); ++i) args.v[i] = session_.ReadU32(esp + 4 + 4 * i).value_or(0);
  uint32_t status = kEfiUnsupported;
  if (stub.handler)
    status = (this->*stub.handler)(stub.name, args);
  else
    session_.Mark(std::string("call to unsupported service ") + stub.name);
  // For the CPU I/O reads this is the value read, not a status.
  uc_reg_write(session_.uc, UC_X86_REG_EAX, &status);
  return true;
}

void Foundation::CheckServices(const char* name, uint32_t peiServices) {
  if (peiServices != kServicesCell)
    session_.Mark(std::string(name) + " called with PeiServices " + Hex(peiServices, 8) + " instead of " +
                  Hex(kServicesCell, 8));
}

void Foundation::CheckCpuIo(const char* name, uint32_t self) {
  if (self != kCpuIoPpi)
    session_.Mark(std::string(name) + " called with This " + Hex(self, 8) + " instead of the CPU I/O PPI at " +
                  Hex(kCpuIoPpi, 8));
}

// Runs a service's work under the scenario's fault for this call, if any. An injected error
// does nothing else, and an injected EFI_SUCCESS claims success without doing the work (a
// foundation that answers but delivers nothing); a warning, or any status of a fault marked
// after_work, does the work and is returned instead of the work's own status.
uint32_t Foundation::Serve(Service service, const std::function<uint32_t()>& work) {
  // Taken before the work and on every call, because NextFault also advances the service's
  // counter.
  std::optional<Fault> fault = NextFault(service);
  if (fault && !fault->afterWork && (IsError(fault->status) || fault->status == kEfiSuccess))
    return fault->status;
  uint32_t status = work();
  return fault ? fault->status : status;
}

std::optional<Fault> Foundation::NextFault(Service service) {
  // Incremented before the comparison, so the first call is number 1. With a fault at call 2, the
  // first call finds nothing and the second gets it. If two faults name the same call, the earlier
  // entry wins.
  uint32_t call = ++calls_[static_cast<int>(service)];
  for (const Fault& f : session_.scenario->faults)
    if (f.service == service && f.call == call) return f;
  return std::nullopt;
}

bool Foundation::CheckOutput(const char* name, const char* what, uint32_t address, uint32_t length) {
  if (session_.ServiceWritable(address, length)) return true;
  session_.Mark(std::string(name) + ": " + what + " at " + Hex(address, 8) +
                " is neither on the stack nor inside a pool block; not written");
  return false;
}

bool Foundation::Output(const char* name, const char* what, uint32_t address, const void* data,
                        uint32_t length) {
  if (!CheckOutput(name, what, address, length)) return false;
  session_.Write(address, data, length);
  return true;
}

// Converts the guest's NUL-terminated UTF-16 name to UTF-8, the form it is compared in with the
// scenario's names. Failure is marked here, so callers need not report it again.
std::optional<std::string> Foundation::ReadName(uint32_t address) {
  std::string name;
  // The bound is inclusive so that a name of exactly 1024 units still has its NUL read at index
  // 1024.
  for (uint32_t i = 0; i <= kMaxNameLength; ++i) {
    uint16_t unit;
    if (!session_.Read(address + 2 * i, &unit, 2)) {
      session_.Mark("GetVariable: variable name at " + Hex(address, 8) + " runs into unreadable memory");
      return std::nullopt;
    }
    if (unit == 0) return name;
    uint32_t cp = unit;
    uint16_t low;
    if (unit >= 0xD800 && unit < 0xDC00 && session_.Read(address + 2 * i + 2, &low, 2) && low >= 0xDC00 &&
        low < 0xE000) {
      // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra increment skips the low half; an unpaired surrogate goes on as it is.
      cp = 0x10000 + ((unit - 0xD800u) << 10) + (low - 0xDC00u);
      ++i;
    }
    image::AppendUtf8(name, cp);
  }
  session_.Mark("GetVariable: variable name at " + Hex(address, 8) + " has no NUL within " +
                std::to_string(kMaxNameLength) + " characters");
  return std::nullopt;
}

// InstallPpi(PeiServices, PpiList)
uint32_t Foundation::InstallPpi(const char* name, const Args& a) {
  CheckServices(name, a.v[0]);
  uint32_t list = a.v[1];
  // Recorded before the work, so it is set even when the install fails; installed_ is set only
  // when a whole list went in.
  installDescriptor_ = list;
  Event e;
  e.kind = EventKind::InstallPpi;
  PpiDescriptor first;
  if (session_.Read(list, &first, sizeof first)) e.guid = session_.ReadGuid(first.Guid);

  uint32_t status = Serve(Service::InstallPpi, [&] {
    // Entries are collected here and join ppis_ only at the terminating descriptor, so a list that
    // breaks off or exceeds kMaxDescriptors installs nothing.
    std::vector<PpiEntry> added;
    for (uint32_t i = 0; i < kMaxDescriptors; ++i) {
      uint32_t address = list + i * sizeof(PpiDescriptor);
      PpiDescriptor d;
      std::optional<Guid> guid;
      if (!session_.Read(address, &d, sizeof d) || (d.Flags & kPpiFlag) == 0 || !(guid = session_.ReadGuid(d.Guid)))
        break;
      added.push_back({*guid, address, d.Ppi});
      if (d.Flags & kTerminateListFlag) {
        ppis_.insert(ppis_.end(), added.begin(), added.end());
        installed_ = true;
        return kEfiSuccess;
      }
    }
    return kEfiInvalidParameter;
  });
  e.status = status;
  session_.Trace(std::move(e));
  return status;
}

// LocatePpi(PeiServices, Guid, Instance, Descriptor or null, Ppi)
uint32_t Foundation::LocatePpi(const char* name, const Args& a) {
  CheckServices(name, a.v[0]);
  Event e;
  e.kind = EventKind::LocatePpi;
  e.guid = session_.ReadGuid(a.v[1]);
  e.address = a.v[2];
  uint32_t status = Serve(Service::LocatePpi, [&] {
    if (!e.guid) {
      session_.Mark("LocatePpi: GUID at " + Hex(a.v[1], 8) + " is not readable");
      return kEfiInvalidParameter;
    }
    uint32_t instance = a.v[2];
    for (const PpiEntry& p : ppis_) {
      // The instance counts down only on a GUID match. For instance 1, the first match lowers it
      // to 0 and is skipped, and the second is returned.
      if (p.guid != *e.guid || instance-- != 0) continue;
      bool written = Output(name, "Ppi", a.v[4], &p.ppi, 4);
      // Output comes first in the expression so that the descriptor is still tried, and a bad
      // pointer marked, when writing Ppi failed.
      if (a.v[3] != 0) written = Output(name, "Descriptor", a.v[3], &p.descriptor, 4) && written;
      return written ? kEfiSuccess : kEfiInvalidParameter;
    }
    return kEfiNotFound;
  });
  e.status = status;
  session_.Trace(std::move(e));
  return status;
}

// GetHobList(PeiServices, HobList)
uint32_t Foundation::GetHobList(const char* name, const Args& a) {
  CheckServices(name, a.v[0]);
  uint32_t status = Serve(Service::GetHobList, [&] {
    uint32_t listed = session_.scenario->hobListStatus;
    uint32_t list = kHobList;
    // An error status leaves the guest's pointer untouched, while success or a warning delivers
    // the list address.
    if (!IsError(listed) && !Output(name, "HobList", a.v[1], &list, 4)) return kEfiInvalidParameter;
    return listed;
  });
  Event e;
  e.kind = EventKind::GetHobList;
  e.status = status;
  session_.Trace(std::move(e));
  return status;
}

// AllocatePool(PeiServices, Size, Buffer)
uint32_t Foundation::AllocatePool(const char* name, const Args& a) {
  CheckServices(name, a.v[0]);
  uint32_t size = a.v[1];
  uint32_t status = Serve(Service::AllocatePool, [&] {
    // Checked before allocating, so a call with a bad Buffer pointer uses up no pool.
    if (!CheckOutput(name, "Buffer", a.v[2], 4)) return kEfiInvalidParameter;
    std::optional<uint32_t> block = session_.pool.Allocate(size);
    if (!block) return kEfiOutOfResources;
    Output(name, "Buffer", a.v[2], &*block, 4);
    return kEfiSuccess;
  });
  Event e;
  e.kind = EventKind::AllocatePool;
  e.value = size;
  e.status = status;
  session_.Trace(std::move(e));
  return status;
}

// GetVariable(PeiServices, VariableName, VendorGuid, Attributes or null, DataSize, Data)
uint32_t Foundation::GetVariable(const char* name, const Args& a) {
  CheckServices(name, a.v[0]);
  Event e;
  e.kind = EventKind::GetVariable;
  // The inputs are read outside Serve so that the trace shows what was asked for even when a fault
  // skips the work. DataSize must be read now because the work overwrites it.
  std::optional<std::string> varName = ReadName(a.v[1]);
  if (varName) e.name = *varName;
  e.guid = session_.ReadGuid(a.v[2]);
  std::optional<uint32_t> dataSize = session_.ReadU32(a.v[4]);
  e.value = dataSize.value_or(0);
  e.hasBuffer = a.v[5] != 0;
  uint32_t attributesOut = a.v[3], sizeOut = a.v[4], dataOut = a.v[5];

  uint32_t status = Serve(Service::GetVariable, [&] {
    if (!e.guid) session_.Mark("GetVariable: GUID at " + Hex(a.v[2], 8) + " is not readable");
    if (!dataSize) session_.Mark("GetVariable: DataSize at " + Hex(a.v[4], 8) + " is not readable");
    if (!varName || !e.guid || !dataSize) return kEfiInvalidParameter;
    const Variable* found = nullptr;
    // No break on a match: the last one wins, which is the rule VariableShadowed relies on.
    for (const Variable& v : session_.scenario->variables)
      if (v.name == *varName && v.guid == *e.guid) found = &v;
    if (!found) return kEfiNotFound;
    uint32_t size = static_cast<uint32_t>(found->data.size());
    // A 4-byte buffer for a 10-byte variable gets DataSize set to 10 and kEfiBufferTooSmall; Data
    // and Attributes stay unwritten.
    if (*dataSize < size)
      return Output(name, "DataSize", sizeOut, &size, 4) ? kEfiBufferTooSmall : kEfiInvalidParameter;
    // An empty variable writes no data, so its Data pointer may be null.
    bool written = size == 0 || Output(name, "Data", dataOut, found->data.data(), size);
    written = Output(name, "DataSize", sizeOut, &size, 4) && written;
    if (attributesOut != 0) written = Output(name, "Attributes", attributesOut, &kVariableAttributes, 4) && written;
    return written ? kEfiSuccess : kEfiInvalidParameter;
  });
  e.status = status;
  session_.Trace(std::move(e));
  return status;
}

// IoRead32(PeiServices, This, Port as a 64-bit value)
uint32_t Foundation::IoRead32(const char* name, const Args& a) {
  CheckServices(name, a.v[0]);
  CheckCpuIo(name, a.v[1]);
  // The 64-bit port takes two stack slots, low half first. This read bypasses Serve, so scenario
  // faults don't apply to it.
  return devices_.CpuIoIoRead32(uint64_t{a.v[3]} << 32 | a.v[2]);
}

// MemRead8(PeiServices, This, Address as a 64-bit value)
uint32_t Foundation::MemRead8(const char* name, const Args& a) {
  CheckServices(name, a.v[0]);
  CheckCpuIo(name, a.v[1]);
  return devices_.CpuIoMemRead8(uint64_t{a.v[3]} << 32 | a.v[2]);
}

}  // namespace emu
