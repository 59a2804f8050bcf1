// The PEI foundation substitute: the services table, the CPU I/O and read-only variable
// PPIs, the PPI database, the variables, the HOB list and the pool. Every function pointer
// leads to a stub in the trap page; Call() performs the service in host code from the
// cdecl arguments on the guest stack and sets EAX.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Devices.h"
#include "emu/board/Session.h"

namespace emu {

class Foundation {
 public:
  Foundation(Session& session, Devices& devices) : session_(session), devices_(devices) {}

  // Writes the services cell, the table, the PPIs and the stubs. They never change, and
  // the guest cannot write them, so this is done once for the engine.
  static void WriteTables(uc_engine* uc);

  void Reset(const Scenario& s);

  // Performs the service whose stub is at `address`; false when no stub is there.
  bool Call(uint32_t address);

  // The descriptor passed to the last InstallPpi call, and whether that call was accepted.
  std::optional<uint32_t> InstalledDescriptor() const { return installDescriptor_; }
  bool Installed() const { return installed_; }

  // Once the PEIM has returned, its stack is the next PEIM's: marks a violation for each
  // installed descriptor whose own bytes, GUID or PPI lie on the stack, where they are gone.
  void CheckInstalledOffTheStack() const;

 private:
  struct Args {
    uint32_t v[6];
  };
  struct PpiEntry {
    Guid guid;
    uint32_t descriptor;
    uint32_t ppi;
    uint32_t guidAddress;  // where the descriptor pointed for the GUID
  };
  // A service fills in the event it is traced as (a CPU I/O read is traced by the device)
  // and returns its status.
  using Handler = uint32_t (Foundation::*)(const char* name, const Args& a, Event& e);
  // One function pointer of a guest table and the stub it leads to.
  struct Stub {
    uint32_t table;   // guest address of the table
    uint32_t member;  // offset of the pointer in it
    const char* name;
    Handler handler;                 // null: unsupported
    std::optional<EventKind> event;  // how a PEI service's call is traced
  };
  static const Stub kStubs[];
  static const size_t kStubCount;
  // The stub of kStubs[i]; the return stub comes first.
  static constexpr uint32_t StubAddress(size_t i) {
    return kReturnStub + 1 + static_cast<uint32_t>(i);
  }

  uint32_t InstallPpi(const char* name, const Args& a, Event& e);
  uint32_t LocatePpi(const char* name, const Args& a, Event& e);
  uint32_t GetHobList(const char* name, const Args& a, Event& e);
  uint32_t AllocatePool(const char* name, const Args& a, Event& e);
  uint32_t GetVariable(const char* name, const Args& a, Event& e);
  uint32_t IoRead32(const char* name, const Args& a, Event& e);
  uint32_t MemRead8(const char* name, const Args& a, Event& e);

  void CheckServices(const char* name, uint32_t peiServices);
  void CheckCpuIo(const char* name, uint32_t self);
  uint32_t Serve(Service service, const std::function<uint32_t()>& work);
  std::optional<Fault> NextFault(Service service);
  // An output of a service must lie on the stack or inside a pool block.
  bool CheckOutput(const char* name, const char* what, uint32_t address, uint32_t length);
  bool Output(const char* name, const char* what, uint32_t address, const void* data,
              uint32_t length);
  std::optional<std::string> ReadName(uint32_t address);

  Session& session_;
  Devices& devices_;
  std::vector<PpiEntry> ppis_;
  std::array<uint32_t, kServiceCount> calls_{};
  std::optional<uint32_t> installDescriptor_;
  bool installed_ = false;
};

}  // namespace emu
