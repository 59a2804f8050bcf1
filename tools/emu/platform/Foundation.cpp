// The foundation's services: each stub's table entry, the common work of a call, and each
// service from its cdecl arguments.
#include "Foundation.h"

#include <cstring>

#include "FoundationTables.h"
#include "emu/base/PpiDescriptor.h"
#include "image/Guids.h"
#include "image/Utf8.h"

namespace emu {
namespace {

// ReadName's loop includes index 1024, so a name of exactly 1024 units passes when its NUL follows
// at once.
constexpr uint32_t kMaxNameLength = 1024;  // UTF-16 code units before the NUL
// A list with no terminating descriptor among its first 64 is refused as a whole with
// EFI_INVALID_PARAMETER, which also bounds the walk over garbage memory.
constexpr uint32_t kMaxDescriptors = 64;   // longest PPI list InstallPpi walks

}  // namespace

// Every function pointer the foundation's tables hold, in stub order; a null handler is a
// service the board does not offer.
#define SERVICE(member, handler, event) \
  { kServicesTable, offsetof(ServicesTable, member), #member, handler, EventKind::event }
// The null handler makes Call() mark a violation and answer EFI_UNSUPPORTED; such a call leaves no
// trace event, hence the empty event.
#define SERVICE_UNSUPPORTED(member)                                       \
  {                                                                       \
    kServicesTable, offsetof(ServicesTable, member), #member, nullptr, {} \
  }
// The event stays empty because the device traces the read itself; an event here would list the
// access twice.
#define CPU_IO(member, handler)                                          \
  {                                                                      \
    kCpuIoPpi, offsetof(CpuIoPpi, member), "CpuIo." #member, handler, {} \
  }
// Unlike SERVICE, this takes the event as a whole expression, so that an entry without one can
// pass {}.
#define VARIABLE(member, handler, event) \
  { kVariablePpi, offsetof(ReadOnlyVariablePpi, member), #member, handler, event }
// An entry's index is its stub address: WriteTables stores StubAddress(i) in the guest table and
// Call() turns the address back into i. Entries may therefore be reordered, but a handler must
// stay with its own table member.
const Foundation::Stub Foundation::kStubs[] = {
    SERVICE(InstallPpi, &Foundation::InstallPpi, InstallPpi),
    SERVICE_UNSUPPORTED(ReInstallPpi),
    SERVICE(LocatePpi, &Foundation::LocatePpi, LocatePpi),
    SERVICE_UNSUPPORTED(NotifyPpi),
    SERVICE_UNSUPPORTED(GetBootMode),
    SERVICE_UNSUPPORTED(SetBootMode),
    SERVICE(GetHobList, &Foundation::GetHobList, GetHobList),
    SERVICE_UNSUPPORTED(CreateHob),
    SERVICE_UNSUPPORTED(FfsFindNextVolume),
    SERVICE_UNSUPPORTED(FfsFindNextFile),
    SERVICE_UNSUPPORTED(FfsFindSectionData),
    SERVICE_UNSUPPORTED(InstallPeiMemory),
    SERVICE_UNSUPPORTED(AllocatePages),
    SERVICE(AllocatePool, &Foundation::AllocatePool, AllocatePool),
    SERVICE_UNSUPPORTED(CopyMem),
    SERVICE_UNSUPPORTED(SetMem),
    SERVICE_UNSUPPORTED(ReportStatusCode),
    SERVICE_UNSUPPORTED(ResetSystem),
    CPU_IO(MemRead, nullptr),
    CPU_IO(MemWrite, nullptr),
    CPU_IO(IoRead, nullptr),
    CPU_IO(IoWrite, nullptr),
    CPU_IO(IoRead8, nullptr),
    CPU_IO(IoRead16, nullptr),
    CPU_IO(IoRead32, &Foundation::IoRead32),
    CPU_IO(IoRead64, nullptr),
    CPU_IO(IoWrite8, nullptr),
    CPU_IO(IoWrite16, nullptr),
    CPU_IO(IoWrite32, nullptr),
    CPU_IO(IoWrite64, nullptr),
    CPU_IO(MemRead8, &Foundation::MemRead8),
    CPU_IO(MemRead16, nullptr),
    CPU_IO(MemRead32, nullptr),
    CPU_IO(MemRead64, nullptr),
    CPU_IO(MemWrite8, nullptr),
    CPU_IO(MemWrite16, nullptr),
    CPU_IO(MemWrite32, nullptr),
    CPU_IO(MemWrite64, nullptr),
    VARIABLE(GetVariable, &Foundation::GetVariable, EventKind::GetVariable),
    VARIABLE(GetNextVariableName, nullptr, {}),
};
#undef SERVICE
#undef SERVICE_UNSUPPORTED
#undef CPU_IO
#undef VARIABLE
// Has to follow the array's definition: in the class kStubs has no bound, so std::size would not
// compile there.
const size_t Foundation::kStubCount = std::size(kStubs);

// Runs once per engine, so nothing that depends on a scenario belongs here; Reset() handles that
// part.
void Foundation::WriteTables(uc_engine* uc) {
  // Stubs are one byte apart, so each is a single return instruction. That is enough to get back
  // to the caller, since under cdecl the caller removes the arguments.
  std::vector<uint8_t> trap(kTrapSize, kRetOpcode);
  Check(uc_mem_write(uc, kTrapBase, trap.data(), trap.size()), "write the trap page");
  ServicesTable services{};
  services.Signature = kServicesSignature;
  services.Revision = kServicesRevision;
  services.HeaderSize = kServicesHeaderSize;
  services.CpuIo = kCpuIoPpi;
  // PeiServices is a pointer to a pointer: the guest passes the address of this cell, and the cell
  // holds the table's address. CheckServices compares against the cell, not the table.
  uint32_t cell = kServicesTable;
  Check(uc_mem_write(uc, kServicesCell, &cell, sizeof cell), "write the services cell");
  Check(uc_mem_write(uc, kServicesTable, &services, sizeof services), "write the services table");
  // Must come after the whole services table is written, because that write puts zeros over its
  // function pointers.
  for (size_t i = 0; i < kStubCount; ++i) {
    uint32_t stub = StubAddress(i);
    Check(uc_mem_write(uc, kStubs[i].table + kStubs[i].member, &stub, sizeof stub),
          "write a service pointer");
  }
  Check(uc_mem_write(uc, kVariablePpiGuidAddress, &image::kReadOnlyVariablePpiGuid,
                     sizeof image::kReadOnlyVariablePpiGuid),
        "write the variable PPI's GUID");
  // Both flags together make this a complete list of one PPI. The descriptor refers to its GUID by
  // guest address, which is why the GUID is written to guest memory first.
  PpiDescriptor descriptor{kPpiFlag | kTerminateListFlag, kVariablePpiGuidAddress, kVariablePpi};
  Check(uc_mem_write(uc, kVariableDescriptor, &descriptor, sizeof descriptor),
        "write the variable PPI's descriptor");
}

// Puts the host-side state back to the start of a boot; the guest tables are left as WriteTables
// made them.
void Foundation::Reset(const Scenario& s) {
  ppis_.clear();
  // Without the variable service the PPI's bytes are still in guest memory, but LocatePpi searches
  // ppis_ and so answers EFI_NOT_FOUND.
  if (s.variableService)
    ppis_.push_back({image::kReadOnlyVariablePpiGuid, kVariableDescriptor, kVariablePpi,
                     kVariablePpiGuidAddress});
  // Fault::call counts from the start of the boot, so the counters must restart with it.
  calls_.fill(0);
  installDescriptor_.reset();
  installed_ = false;
}

// The common part of every call: the arguments from the guest stack, the checks of
// PeiServices and This, the trace entry with the status, and EAX.
bool Foundation::Call(uint32_t address) {
  // The lower bound is inclusive because kReturnStub itself is not a service: the first stub is
  // kReturnStub + 1 and the last kReturnStub + kStubCount.
  if (address <= kReturnStub || address >= StubAddress(kStubCount)) return false;
  const Stub& stub = kStubs[address - StubAddress(0)];
  uint32_t esp = session_.Register(UC_X86_REG_ESP);
  // ESP points at the return address here. If that cannot be read the run is stopped before the
  // service does anything, and the result is still true because the address did belong to a stub.
  if (!session_.ReadU32(esp)) {
    session_.Stop(std::string("call to ") + stub.name + " with the stack pointer " + Hex(esp, 8) +
                  " outside the stack");
    return true;
  }
  // The arguments start above the return address, so v[0] is at ESP + 4 and v[1] at ESP + 8. Six
  // are read whatever the service takes; those beyond its own are leftover stack content, and an
  // unreadable one becomes 0.
  Args args;
  for (uint32_t i = 0; i < std::size(args.v); ++i)
    args.v[i] = session_.ReadU32(esp + 4 + 4 * i).value_or(0);
  uint32_t status = kEfiUnsupported;
  if (!stub.handler) {
    session_.Mark(std::string("call to unsupported service ") + stub.name);
  } else {
    // A wrong PeiServices or This is recorded as a violation, but the service still runs.
    CheckServices(stub.name, args.v[0]);
    if (stub.table == kCpuIoPpi) CheckCpuIo(stub.name, args.v[1]);
    Event e;
    // The handler fills in the event's arguments; the kind and final status are added afterwards,
    // so an injected status is the one traced.
    status = (this->*stub.handler)(stub.name, args, e);
    if (stub.event) {
      e.kind = *stub.event;
      e.status = status;
      session_.Trace(std::move(e));
    }
  }
  // For the CPU I/O reads this is the value read, not a status.
  session_.SetRegister(UC_X86_REG_EAX, status);
  return true;
}

void Foundation::CheckServices(const char* name, uint32_t peiServices) {
  if (peiServices != kServicesCell)
    session_.Mark(std::string(name) + " called with PeiServices " + Hex(peiServices, 8) +
                  " instead of " + Hex(kServicesCell, 8));
}

void Foundation::CheckCpuIo(const char* name, uint32_t self) {
  if (self != kCpuIoPpi)
    session_.Mark(std::string(name) + " called with This " + Hex(self, 8) +
                  " instead of the CPU I/O PPI at " + Hex(kCpuIoPpi, 8));
}

// Runs a service's work under the scenario's fault for this call, if any. An injected error
// does nothing else, and an injected EFI_SUCCESS claims success without doing the work (a
// foundation that answers but delivers nothing); a warning, or any status of a fault marked
// after_work, does the work and is returned instead of the work's own status.
uint32_t Foundation::Serve(Service service, const std::function<uint32_t()>& work) {
  // Taken before any work, so a call that goes on to fail still counts. The handlers record their
  // arguments before calling Serve, so a call cut short by a fault is still traced with them.
  std::optional<Fault> fault = NextFault(service);
  if (fault && !fault->afterWork && (IsError(fault->status) || fault->status == kEfiSuccess))
    return fault->status;
  // The work's outputs and violations stand even when the fault replaces its status.
  uint32_t status = work();
  return fault ? fault->status : status;
}

// Counts the call and finds its fault, so it must run exactly once per service call.
std::optional<Fault> Foundation::NextFault(Service service) {
  // Incremented first, so the first call is number 1, as in Fault::call.
  uint32_t call = ++calls_[static_cast<int>(service)];
  // If two faults name the same call, the earlier one in the scenario is used.
  for (const Fault& f : session_.scenario->faults)
    if (f.service == service && f.call == call) return f;
  return std::nullopt;
}

// Checks without writing, which lets AllocatePool refuse a bad Buffer before it takes a block from
// the pool.
bool Foundation::CheckOutput(const char* name, const char* what, uint32_t address,
                             uint32_t length) {
  if (session_.ServiceWritable(address, length)) return true;
  session_.Mark(std::string(name) + ": " + what + " at " + Hex(address, 8) +
                " is neither on the stack nor inside a pool block; not written");
  return false;
}

// A false result means nothing was written and the violation is already marked; callers turn it
// into EFI_INVALID_PARAMETER.
bool Foundation::Output(const char* name, const char* what, uint32_t address, const void* data,
                        uint32_t length) {
  if (!CheckOutput(name, what, address, length)) return false;
  session_.Write(address, data, length);
  return true;
}

// Converts the guest's UTF-16 name to UTF-8, the form compared with the scenario's variable names.
// Each failure marks its own violation, so the caller need not.
std::optional<std::string> Foundation::ReadName(uint32_t address) {
  std::string name;
  for (uint32_t i = 0; i <= kMaxNameLength; ++i) {
    uint16_t unit;
    if (!session_.Read(address + 2 * i, &unit, 2)) {
      session_.Mark("GetVariable: variable name at " + Hex(address, 8) +
                    " runs into unreadable memory");
      return std::nullopt;
    }
    if (unit == 0) return name;
    uint32_t cp = unit;
    uint16_t low;
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
    // increment skips the low half. A high half with no low half after it goes on as a single
    // unit.
    if (unit >= 0xD800 && unit < 0xDC00 && session_.Read(address + 2 * i + 2, &low, 2) &&
        low >= 0xDC00 && low < 0xE000) {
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
uint32_t Foundation::InstallPpi(const char*, const Args& a, Event& e) {
  uint32_t list = a.v[1];
  // Stored before the outcome is known, so the policy can be read back through the descriptor even
  // when the call is refused or made to fail.
  installDescriptor_ = list;
  // The trace shows the GUID of the first descriptor, even for a longer list.
  PpiDescriptor first;
  if (session_.Read(list, &first, sizeof first)) e.guid = session_.ReadGuid(first.Guid);

  return Serve(Service::InstallPpi, [&] {
    // Entries are gathered here and join ppis_ when the terminating descriptor is reached. A list
    // that breaks off at its third descriptor therefore installs none of the first two.
    std::vector<PpiEntry> added;
    for (uint32_t i = 0; i < kMaxDescriptors; ++i) {
      uint32_t address = list + i * sizeof(PpiDescriptor);
      PpiDescriptor d;
      std::optional<Guid> guid;
      // An unreadable descriptor, one without the PPI flag or one with an unreadable GUID ends the
      // walk and refuses the list.
      if (!session_.Read(address, &d, sizeof d) || (d.Flags & kPpiFlag) == 0 ||
          !(guid = session_.ReadGuid(d.Guid)))
        break;
      // The GUID is kept by value, so later searches use it as it was at installation; its address
      // is kept for CheckInstalledOffTheStack.
      added.push_back({*guid, address, d.Ppi, d.Guid});
      if (d.Flags & kTerminateListFlag) {
        ppis_.insert(ppis_.end(), added.begin(), added.end());
        // Set inside the work, so an injected EFI_SUCCESS that skips the work does not count as an
        // installation.
        installed_ = true;
        return kEfiSuccess;
      }
    }
    return kEfiInvalidParameter;
  });
}

void Foundation::CheckInstalledOffTheStack() const {
  // Any overlap with the stack counts, even a partial one. The sum is 64-bit so that a range
  // ending at the top of the address space does not wrap to 0.
  const auto onStack = [](uint32_t address, uint32_t length) {
    return address < kStackTop && address + uint64_t{length} > kStackBase;
  };
  for (const PpiEntry& p : ppis_) {
    // The first part found on the stack is named, giving at most one violation per PPI. The PPI is
    // tested by its first byte, as its length is not known here.
    std::string what;
    if (onStack(p.descriptor, sizeof(PpiDescriptor)))
      what = "the descriptor";
    else if (onStack(p.guidAddress, sizeof(Guid)))
      what = "its GUID (at " + Hex(p.guidAddress, 8) + ")";
    else if (onStack(p.ppi, 1))
      what = "its PPI (at " + Hex(p.ppi, 8) + ")";
    if (what.empty()) continue;
    session_.Mark("InstallPpi: " + what + " of the PPI " + GuidText(p.guid) +
                  " installed with the descriptor at " + Hex(p.descriptor, 8) +
                  " lies on the stack, which the PEIM's return hands to the next PEIM");
  }
}

// LocatePpi(PeiServices, Guid, Instance, Descriptor or null, Ppi)
uint32_t Foundation::LocatePpi(const char* name, const Args& a, Event& e) {
  e.guid = session_.ReadGuid(a.v[1]);
  e.address = a.v[2];
  e.pointerArgument = a.v[3];
  return Serve(Service::LocatePpi, [&] {
    if (!e.guid) {
      session_.Mark("LocatePpi: GUID at " + Hex(a.v[1], 8) + " is not readable");
      return kEfiInvalidParameter;
    }
    uint32_t instance = a.v[2];
    for (const PpiEntry& p : ppis_) {
      // The instance counts down on GUID matches alone, because || stops at a different GUID. For
      // instance 1, the first match sees 1 and is skipped, and the second sees 0 and is taken.
      if (p.guid != *e.guid || instance-- != 0) continue;
      bool written = Output(name, "Ppi", a.v[4], &p.ppi, 4);
      // Output stands before && so that Descriptor is still written, or its violation marked, when
      // Ppi was refused.
      if (a.v[3] != 0) written = Output(name, "Descriptor", a.v[3], &p.descriptor, 4) && written;
      return written ? kEfiSuccess : kEfiInvalidParameter;
    }
    return kEfiNotFound;
  });
}

// GetHobList(PeiServices, HobList)
uint32_t Foundation::GetHobList(const char* name, const Args& a, Event&) {
  return Serve(Service::GetHobList, [&] {
    uint32_t listed = session_.scenario->hobListStatus;
    uint32_t list = kHobList;
    // With an error status HobList is left untouched; a success or warning status delivers the
    // pointer as well.
    if (!IsError(listed) && !Output(name, "HobList", a.v[1], &list, 4)) return kEfiInvalidParameter;
    return listed;
  });
}

// AllocatePool(PeiServices, Size, Buffer)
uint32_t Foundation::AllocatePool(const char* name, const Args& a, Event& e) {
  uint32_t size = a.v[1];
  e.value = size;
  return Serve(Service::AllocatePool, [&] {
    // Checked before allocating, so a refused call uses up no pool.
    if (!CheckOutput(name, "Buffer", a.v[2], 4)) return kEfiInvalidParameter;
    std::optional<uint32_t> block = session_.pool.Allocate(size);
    if (!block) return kEfiOutOfResources;
    Output(name, "Buffer", a.v[2], &*block, 4);
    return kEfiSuccess;
  });
}

// GetVariable(PeiServices, VariableName, VendorGuid, Attributes or null, DataSize, Data)
uint32_t Foundation::GetVariable(const char* name, const Args& a, Event& e) {
  // The arguments are read outside Serve so that the trace has them even when a fault skips the
  // work. An unreadable DataSize is traced as 0.
  std::optional<std::string> varName = ReadName(a.v[1]);
  if (varName) e.name = *varName;
  e.guid = session_.ReadGuid(a.v[2]);
  std::optional<uint32_t> dataSize = session_.ReadU32(a.v[4]);
  e.value = dataSize.value_or(0);
  e.hasBuffer = a.v[5] != 0;
  e.pointerArgument = a.v[3];
  uint32_t attributesOut = a.v[3], sizeOut = a.v[4], dataOut = a.v[5];

  return Serve(Service::GetVariable, [&] {
    // Both marks come before the return, so one call can report a bad GUID and a bad DataSize
    // together.
    if (!e.guid) session_.Mark("GetVariable: GUID at " + Hex(a.v[2], 8) + " is not readable");
    if (!dataSize) session_.Mark("GetVariable: DataSize at " + Hex(a.v[4], 8) + " is not readable");
    if (!varName || !e.guid || !dataSize) return kEfiInvalidParameter;
    const Variable* found = nullptr;
    // There is no break: the last variable with this name and GUID wins, the rule VariableShadowed
    // describes.
    for (const Variable& v : session_.scenario->variables)
      if (v.name == *varName && v.guid == *e.guid) found = &v;
    if (!found) return kEfiNotFound;
    uint32_t size = static_cast<uint32_t>(found->data.size());
    // Tells the caller the size it needs: for a 16-byte variable and a DataSize of 8, DataSize
    // becomes 16 and Data and Attributes stay untouched.
    if (*dataSize < size)
      return Output(name, "DataSize", sizeOut, &size, 4) ? kEfiBufferTooSmall
                                                         : kEfiInvalidParameter;
    // An empty variable has nothing to copy, so its Data pointer is not checked and may be null.
    bool written = size == 0 || Output(name, "Data", dataOut, found->data.data(), size);
    // DataSize becomes the real size even if the caller's buffer was larger. As in LocatePpi, each
    // output is tried although an earlier one failed.
    written = Output(name, "DataSize", sizeOut, &size, 4) && written;
    if (attributesOut != 0)
      written = Output(name, "Attributes", attributesOut, &kVariableAttributes, 4) && written;
    return written ? kEfiSuccess : kEfiInvalidParameter;
  });
}

// IoRead32(PeiServices, This, Port as a 64-bit value)
uint32_t Foundation::IoRead32(const char*, const Args& a, Event&) {
  // A 64-bit cdecl argument takes two stack slots, low half first, so v[2] is the low and v[3] the
  // high half of the port.
  return devices_.CpuIoIoRead32(a.v[1], uint64_t{a.v[3]} << 32 | a.v[2]);
}

// MemRead8(PeiServices, This, Address as a 64-bit value)
uint32_t Foundation::MemRead8(const char*, const Args& a, Event&) {
  // The byte is widened with zeros, so the upper 24 bits of EAX are 0.
  return devices_.CpuIoMemRead8(a.v[1], uint64_t{a.v[3]} << 32 | a.v[2]);
}

}  // namespace emu
