// peirun --gdb: Debian's gdb drives a boot of the module, and a raw client proves the stub's
// answers to bad packets, violations, Ctrl-C, memory writes, detach and kill.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Command.h"
#include "ProbeBoard.h"
#include "ProbeProtocol.h"
#include "TempFolder.h"
#include "emu/boot/Board.h"
#include "emu/debug/FoundationSymbols.h"
#include "emu/debug/GdbStub.h"
#include "emu/scenario/Read.h"
#include "image/Hex.h"

namespace {

using testsupport::CommandResult;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::TempPath;
namespace fs = std::filesystem;

using emu_test::kProbeImage;
using emu_test::kServicesCell;
constexpr uint32_t kStackWord = emu_test::kStackBase;  // the lowest stack word, far below any frame

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// peirun --gdb running in the background (on a free TCP port unless told where), its
// standard error in a file; `environment` is put before the command.
class PeirunUnderGdb {
 public:
  explicit PeirunUnderGdb(const std::string& args, const std::string& gdb = "0",
                          const std::string& environment = "")
      : err_(TempPath("err_" + std::to_string(++count_))) {
    std::string command = environment + " timeout 120 " + std::string(PEIRUN_PATH) + " " + args +
                          " --gdb " + ShellQuote(gdb) + " 2>" + ShellQuote(err_.string());
    run_ = std::thread([this, command] { result_ = RunCommand(command); });
  }
  ~PeirunUnderGdb() {
    if (run_.joinable()) run_.join();
    fs::remove(err_);
  }

  // Waits until peirun has printed `text`; then returns all it printed on standard error.
  std::string WaitFor(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      std::string err = Slurp(err_);
      if (err.find(text) != std::string::npos) return err;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "peirun never printed " << text << "; it printed:\n" << Slurp(err_);
    return "";
  }
  uint16_t Port() {
    std::smatch m;
    std::string err = WaitFor("attach with");
    if (!std::regex_search(err, m, std::regex("waiting for gdb on 127\\.0\\.0\\.1:([0-9]+);")))
      return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
  }
  // The gdb command file of the line "attach with: gdb -x FILE" (FILE a shell word: in single
  // quotes when it holds a space).
  std::string CommandFile() {
    std::smatch m;
    std::string err = WaitFor("attach with");
    if (!std::regex_search(err, m, std::regex("attach with: gdb -x ('([^']*)'|[^ \n']+)\n")))
      return "";
    return m[2].matched ? m[2].str() : m[1].str();
  }
  // Waits for peirun to end: its exit status, report and messages.
  CommandResult Finish() {
    run_.join();
    result_.err = Slurp(err_);
    return result_;
  }

 private:
  static inline int count_ = 0;
  fs::path err_;
  std::thread run_;
  CommandResult result_;
};

bool HaveGdb() { return RunCommand("command -v gdb").status == 0; }

// The part of gdb's output from the marker `from` up to the marker `to` ("" without both).
std::string Between(const std::string& out, const std::string& from, const std::string& to) {
  size_t begin = out.find(from), end = out.find(to);
  return begin == std::string::npos || end == std::string::npos ? ""
                                                                : out.substr(begin, end - begin);
}

TEST(GdbStub, BatchSessionOfDebiansGdbOnTheRelocatedVolume) {
  if (!HaveGdb()) GTEST_SKIP() << "gdb is not installed (scripts/ensure-packages installs it)";
  // The every-path board: both straps high (strap id 3), read-window byte 0x45 is 0, so
  // SelectBoardMode reads the window and then the Setup variable.
  const std::string args = std::string(MODULE_FV_PATH) + " --base " +
                           std::to_string(MODULE_FV_BASE) + " --scenario " + SCENARIO_DIR +
                           "/every-path.json";
  const CommandResult plain = RunCommand(std::string(PEIRUN_PATH) + " " + args);
  ASSERT_EQ(plain.status, 0) << plain.err;

  PeirunUnderGdb peirun(args);
  // The session's command file: the target, the module's symbols where the boot runs them,
  // the foundation's symbols and the frame filter. The volume runs the TE header 0xA0 bytes
  // past its first byte (a pad file, then the module's file with its TE section's data on
  // 32); the image is linked for MODULE_XIP_ADDRESS.
  const std::string commandFile = peirun.CommandFile();
  const int64_t offset = int64_t{MODULE_FV_BASE} + 0xA0 - int64_t{MODULE_XIP_ADDRESS};
  const fs::path session = fs::path(commandFile).parent_path();
  EXPECT_EQ(Slurp(commandFile),
            "target remote 127.0.0.1:" + std::to_string(peirun.Port()) + "\n" +
                "add-symbol-file \"" + fs::absolute(MODULE_ELF_PATH).string() + "\" -o " +
                (offset < 0 ? "-" : "") + image::Hex(offset < 0 ? -offset : offset) + "\n" +
                "add-symbol-file \"" + (session / "foundation.elf").string() + "\"\n" +
                "source " + (session / "frames.py").string() + "\n");

  const fs::path script = TempPath("session.gdb");
  std::ofstream(script) << "set pagination off\n"
                        << "set confirm off\n"
                        << "break SelectBoardMode\n"
                        << "continue\n"
                        << "echo @registers\\n\n"
                        << "printf \"eip=%#x mm7=%#llx\\n\", $eip, $mm7.uint64\n"
                        << "echo @argument\\n\n"
                        << "print PeiServices\n"
                        << "echo @next\\n\n"
                        << "next\n"
                        << "echo @watch\\n\n"
                        << "rwatch *(unsigned char *)0xFF708245\n"
                        << "continue\n"
                        << "echo @finish\\n\n"
                        << "finish\n"
                        << "echo @end\\n\n"
                        << "continue\n";
  const CommandResult gdb = RunCommand("timeout 120 gdb -nx -batch -x " + ShellQuote(commandFile) +
                                       " -x " + ShellQuote(script.string()) + " 2>&1");
  fs::remove(script);
  const CommandResult run = peirun.Finish();
  const std::string& out = gdb.out;
  SCOPED_TRACE(out);

  // The breakpoint stops in SelectBoardMode, whose argument is the PeiServices the entry got.
  std::smatch hit, stop, next;
  ASSERT_TRUE(std::regex_search(out, hit, std::regex("Breakpoint 1 at (0x[0-9a-f]+)")));
  ASSERT_TRUE(std::regex_search(
      out, stop, std::regex("Breakpoint 1, SelectBoardMode .*BoardMode\\.cpp:([0-9]+)")));
  EXPECT_NE(Between(out, "@registers", "@argument").find("eip=" + hit[1].str()), std::string::npos);
  // MM7 holds the services pointer: the cell in its low 32 bits, 0 in its high 32 bits.
  EXPECT_NE(Between(out, "@registers", "@argument").find("mm7=0xfedf0000"), std::string::npos);
  EXPECT_NE(Between(out, "@argument", "@next").find("0xfedf0000"), std::string::npos);
  // next: the next line of the function, shown as "LINE<tab>source".
  const std::string stepped = Between(out, "@next", "@watch");
  ASSERT_TRUE(std::regex_search(stepped, next, std::regex("\n([0-9]+)\t")));
  EXPECT_NE(next[1], stop[1]);
  const std::string watch = Between(out, "@watch", "@finish");
  EXPECT_NE(watch.find("Hardware read watchpoint 2: *(unsigned char *)0xFF708245"),
            std::string::npos);
  EXPECT_NE(watch.find("Value = 0 '\\000'"), std::string::npos);  // the scenario's window byte
  // finish: out of SelectBoardMode into its caller.
  EXPECT_NE(Between(out, "@finish", "@end").find("FillModeBlock ("), std::string::npos);
  EXPECT_NE(out.find("peirun: the module returned 0x00000000"), std::string::npos);
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos);
  EXPECT_EQ(gdb.status, 0);

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, plain.out) << "the report under gdb differs from the report without it";
}

// The every-path board writes strap id 3 at window offset 0xC5 (both straps high); the
// entry tail-jumps to InstallMemoryInitPolicy, and the foundation's symbol file lets gdb put
// the entry's frame back between it and the return stub's frame, which the frame filter
// leaves out of the backtrace. The session runs on the Unix socket in the session's folder,
// in a temporary folder whose path holds a space: the one line peirun prints starts gdb.
TEST(GdbStub, BacktraceWriteWatchAndRefusedSegmentWriteOnAUnixSocketInAFolderWithASpace) {
  if (!HaveGdb()) GTEST_SKIP() << "gdb is not installed (scripts/ensure-packages installs it)";
  const testsupport::TempFolder temporary("gdb session");
  PeirunUnderGdb peirun(std::string(MODULE_TE_PATH) + " --scenario " + SCENARIO_DIR +
                            "/every-path.json",
                        "unix:", "TMPDIR=" + ShellQuote(temporary.Path().string()));
  const std::string attach = peirun.WaitFor("attach with");
  const std::string line = attach.substr(attach.find("gdb -x "));
  ASSERT_NE(line.find(temporary.Path().string()), std::string::npos) << attach;
  // Each -ex runs even after one fails, as a user's commands would.
  std::string commands;
  for (const std::string& c :
       {std::string("set pagination off"), std::string("info registers cs ss ds es fs gs"),
        std::string("echo @argument\\n"), std::string("print PeiServices"),
        std::string("break SelectBoardMode"), std::string("continue"), std::string("echo @bt\\n"),
        std::string("bt"), std::string("echo @unfiltered\\n"), std::string("bt -no-filters"),
        std::string("echo @watch\\n"),
        std::string("watch *(unsigned char*)0xFF7081C5"), std::string("continue"),
        std::string("echo @segment\\n"), std::string("set $ss = 0x10"), std::string("echo @end\\n"),
        std::string("continue")})
    commands += " -ex " + ShellQuote(c);
  // The printed line as a shell reads it, with the commands after it.
  const CommandResult gdb = RunCommand(
      "timeout 120 " + line.substr(0, line.find('\n')) + " -nx -batch" + commands + " 2>&1");
  const CommandResult run = peirun.Finish();
  const std::string& out = gdb.out;
  SCOPED_TRACE(out);
  // The flat protected mode's selectors (EDK2's IA-32 PEI: code 0x10, data 0x08).
  EXPECT_TRUE(std::regex_search(out, std::regex("cs +0x10 +16\n")));
  for (const char* segment : {"ss", "ds", "es", "fs", "gs"})
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string(segment) + " +0x8 +8\n")))
        << segment;
  // The entry's argument at the first stop: the services pointer (the call-frame information
  // finds the entry's frame).
  EXPECT_NE(Between(out, "@argument", "@bt").find("(CONST_EFI_PEI_SERVICES) 0xfedf0000"),
            std::string::npos);
  const std::string bt = Between(out, "@bt", "@unfiltered");
  EXPECT_NE(bt.find("#0  SelectBoardMode (PeiServices=0xfedf0000)"), std::string::npos);
  EXPECT_NE(bt.find("#2  InstallMemoryInitPolicy (PeiServices=PeiServices@entry=0xfedf0000"),
            std::string::npos);
  EXPECT_NE(bt.find("in PeimEntryPoint (FileHandle=0x0, PeiServices=0xfedf0000)"),
            std::string::npos)
      << "the entry's frame, rebuilt from its tail call";
  EXPECT_EQ(bt.find("#4"), std::string::npos) << "the backtrace ends at the entry";
  char stub[16];
  std::snprintf(stub, sizeof stub, "%#x", emu_test::kReturnStub);
  EXPECT_NE(Between(out, "@unfiltered", "@watch")
                .find("#4  " + std::string(stub) + " in " + emu::kFoundationFrameName + " ()"),
            std::string::npos)
      << "the stub's frame is still there below the entry's";
  const std::string watch = Between(out, "@watch", "@segment");
  EXPECT_NE(watch.find("New value = 3 '\\003'"), std::string::npos);
  EXPECT_NE(watch.find("BoardMode.cpp:64"), std::string::npos);  // the line after the write
  EXPECT_NE(Between(out, "@segment", "@end")
                .find("Could not write register \"ss\"; remote failure reply 'E01'"),
            std::string::npos);
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("refused to set ss to 0x10"), std::string::npos) << run.err;
}

// A Unix socket connected to `path`, or -1 with errno set.
int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// A gdb remote protocol client on a raw socket: TCP on 127.0.0.1 or a Unix socket.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  explicit Client(const std::string& socketPath)
      : fd_(ConnectUnix(socketPath)), connected_(fd_ >= 0) {}
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }

  void Raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void Send(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
    Raw("$" + payload + "#" + digits);
  }
  // The next acknowledgement ('+' or '-'), or 0 after a timeout.
  char Ack() {
    while (true) {
      if (buffer_.empty() && !Fill()) return 0;
      char c = buffer_.front();
      buffer_.erase(0, 1);
      if (c == '+' || c == '-') return c;
    }
  }
  // The next packet's payload, acknowledged; "<timeout>" when none comes.
  std::string Packet() {
    while (true) {
      size_t start = buffer_.find('$');
      size_t hash = start == std::string::npos ? start : buffer_.find('#', start);
      if (hash != std::string::npos && buffer_.size() >= hash + 3) {
        std::string payload = buffer_.substr(start + 1, hash - start - 1);
        buffer_.erase(0, hash + 3);
        Raw("+");
        return payload;
      }
      if (!Fill()) return "<timeout>";
    }
  }
  // Sends a command and returns its reply.
  std::string Ask(const std::string& payload) {
    Send(payload);
    return Packet();
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// The probe guest doing `action`: its image and a scenario file (removed with the object),
// with `keys` (",\"key\": value...") after the file handle.
class ProbeRun {
 public:
  explicit ProbeRun(ProbeAction action, const std::string& keys = "")
      : scenario_(TempPath("probe_" + std::to_string(action) + ".json")) {
    std::ofstream(scenario_) << "{\"file_handle\": " << action << keys << "}";
  }
  ~ProbeRun() { fs::remove(scenario_); }
  std::string Args() const {
    return std::string(EMU_PROBE_TE) + " --scenario " + scenario_.string();
  }

 private:
  fs::path scenario_;
};

std::string Format(const char* format, uint32_t value, const std::string& rest = "") {
  char text[64];
  std::snprintf(text, sizeof text, format, value, rest.c_str());
  return text;
}

std::string LittleEndianHex(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", value & 0xFF, value >> 8 & 0xFF,
                value >> 16 & 0xFF, value >> 24);
  return text;
}

uint32_t ParseLittleEndian(const std::string& hex) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | static_cast<uint32_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return value;
}

TEST(GdbStub, BadPacketsGetErrorRepliesAndTheStubGoesOn) {
  ProbeRun probe(kProbeReturn);
  PeirunUnderGdb peirun(probe.Args());
  Client client(peirun.Port());
  ASSERT_TRUE(client.Connected());

  client.Raw("$g#00");  // wrong checksum: asked again
  EXPECT_EQ(client.Ack(), '-');
  client.Send(std::string(0x4001, 'm'));  // longer than the PacketSize the stub names
  EXPECT_EQ(client.Ack(), '+');
  EXPECT_EQ(client.Packet(), "E07");
  struct Case {
    std::string packet;
    std::string reply;
  };
  const Case cases[] = {
      {"mzz,4", "E16"},
      {"m" + std::string(40, 'f') + ",4", "E16"},
      {"P8=12", "E16"},
      {"Z0,,1", "E16"},
      {"vNoSuchPacket", ""},
      {"qSupported:swbreak+", "PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+"},
      {"?", "T05"},  // stopped before the entry's first instruction
  };
  for (const Case& c : cases) {
    client.Send(c.packet);
    EXPECT_EQ(client.Ack(), '+') << c.packet;
    EXPECT_EQ(client.Packet(), c.reply) << c.packet;
  }
  // Still serving: the CPU is at the entry, with the entry's stack.
  std::string registers = client.Ask("g");
  ASSERT_EQ(registers.size(), 352u);
  EXPECT_GE(ParseLittleEndian(registers.substr(64, 8)), kProbeImage);
  const uint32_t esp = ParseLittleEndian(registers.substr(32, 8));
  EXPECT_EQ(ParseLittleEndian(client.Ask(Format("m%x,4", esp + 8))), kServicesCell);  // PeiServices

  // Writes go where the module may write (its stack), never into the image; both reported.
  EXPECT_EQ(client.Ask(Format("M%x,1:00", kProbeImage)), "E0E");
  EXPECT_EQ(client.Ask(Format("M%x,4:%s", kStackWord, LittleEndianHex(0x12345678))), "OK");
  EXPECT_EQ(client.Ask(Format("m%x,4", kStackWord)), LittleEndianHex(0x12345678));

  EXPECT_EQ(client.Ask("D"), "OK");
  CommandResult run = peirun.Finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("refused to write 1 bytes at 0xFFFC0000"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("wrote 4 bytes at 0xFEF00000: 78563412"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("gdb detached"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("status: 0x00001234"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("changed by gdb (1): the outputs need not follow from the scenario "
                         "alone\n  memory 0xFEF00000: 78563412\n"),
            std::string::npos)
      << run.out;
}

// What gdb wrote is in the report, memory and registers alike; a refused write, and a
// register given the value it holds, change nothing and are not.
TEST(GdbStub, TheReportSaysWhatGdbChanged) {
  ProbeRun probe(kProbeReturn);
  PeirunUnderGdb peirun(probe.Args() + " --json");
  Client client(peirun.Port());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask(Format("M%x,1:00", kProbeImage)), "E0E");
  EXPECT_EQ(client.Ask(Format("M%x,4:%s", kStackWord, LittleEndianHex(0x12345678))), "OK");
  const std::string ecx = client.Ask("p1");
  EXPECT_EQ(client.Ask("P1=" + ecx), "OK");
  EXPECT_EQ(client.Ask("P0=" + LittleEndianHex(0x00C0FFEE)), "OK");
  EXPECT_EQ(client.Ask("D"), "OK");
  const CommandResult run = peirun.Finish();
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["debugger_changes"],
            nlohmann::json::array(
                {{{"kind", "memory"}, {"address", kStackWord}, {"bytes", "78563412"}},
                 {{"kind", "register"}, {"register", "eax"}, {"bytes", "eeffc000"}}}));
}

// After gdb detached, the stub watches nothing: the board shows it no instruction and no
// access more, so that the boot runs at the speed it has alone. Counted on the stub's
// callbacks, detached at the first stop.
TEST(GdbStub, AfterADetachTheStubIsShownNoInstructionOrAccess) {
  struct Counting : emu::BoardObserver {
    explicit Counting(emu::BoardObserver& observer) : inner(observer) {}
    emu::BoardObserver& inner;
    size_t instructions = 0, accesses = 0;
    void OnBootStart(emu::Guest& g) override { inner.OnBootStart(g); }
    void OnInstruction(uint32_t pc, emu::Guest& g) override {
      ++instructions;
      inner.OnInstruction(pc, g);
    }
    void OnEvent(size_t i, const emu::Event& e, uint32_t pc) override { inner.OnEvent(i, e, pc); }
    void OnMemory(Access a, uint32_t pc, uint32_t address, uint32_t size, uint64_t v) override {
      ++accesses;
      inner.OnMemory(a, pc, address, size, v);
    }
    void OnViolation(const std::string& m, bool ends, Fault f) override {
      inner.OnViolation(m, ends, f);
    }
    void OnBootEnd(const emu::Report& r) override { inner.OnBootEnd(r); }
    bool WantsInstructions() const override { return inner.WantsInstructions(); }
    bool WantsMemory() const override { return inner.WantsMemory(); }
  };
  std::ostringstream log;
  emu::GdbStub stub(emu::GdbEndpoint{}, log);
  const std::string target = stub.Target();
  Client client(static_cast<uint16_t>(std::stoi(target.substr(target.find(':') + 1))));
  ASSERT_TRUE(client.Connected());
  stub.Accept();
  client.Send("D");
  Counting counted(stub);
  emu::Board board;
  board.SetObserver(&counted);
  const emu::Report r =
      board.Boot(emu_test::Probe(), emu::ParseScenario({{"file_handle", kProbeInstallPolicy}}));
  board.SetObserver(nullptr);
  EXPECT_EQ(r.violations, std::vector<std::string>{});
  EXPECT_GT(r.metrics.instructions, 1u);
  EXPECT_EQ(counted.instructions, 1u) << "the stop before the entry's first instruction only";
  EXPECT_EQ(counted.accesses, 0u);
  EXPECT_NE(log.str().find("gdb detached"), std::string::npos) << log.str();
}

// A client that goes away while the boot runs is told apart from a failed connection.
TEST(GdbStub, AClientThatClosesItsSocketWhileTheBootRunsClosedTheConnection) {
  ProbeRun probe(kProbeLoop, R"(, "instruction_budget": 20000000)");
  PeirunUnderGdb peirun(probe.Args());
  {
    Client client(peirun.Port());
    ASSERT_TRUE(client.Connected());
    client.Send("c");
    EXPECT_EQ(client.Ack(), '+');
  }
  const CommandResult run = peirun.Finish();
  EXPECT_EQ(run.status, 1);  // the loop runs into its budget
  EXPECT_NE(run.out.find("instruction budget exceeded"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("peirun: gdb: gdb closed the connection; the boot runs on without it"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
}

// --gdb unix:PATH: the socket is made with mode 0600, so that another local user cannot
// connect even where the folder lets them reach it; its user can, and the socket goes with
// the session.
TEST(GdbStub, AUnixSocketOnlyItsUserCanConnectTo) {
  const testsupport::TempFolder folder("unix socket");
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);  // only the socket's own mode guards it
  const std::string socket = (folder / "gdb.socket").string();
  ProbeRun probe(kProbeReturn);
  PeirunUnderGdb peirun(probe.Args(), "unix:" + socket);
  EXPECT_NE(peirun.WaitFor("attach with").find("waiting for gdb on " + socket + ";"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0)
        ::_exit(2);
      ::_exit(ConnectUnix(socket) < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "user nobody could connect, or could not become nobody (status " << status << ")";
  } else {
    std::cerr << "not root: the second user's connection is not tried\n";
  }

  Client client(socket);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("D"), "OK");
  EXPECT_EQ(peirun.Finish().status, 0);
  EXPECT_FALSE(fs::exists(socket)) << "the socket outlived the session";
}

// Where the stub cannot listen or keep its session's files, peirun says why before any boot:
// a TMPDIR where no folder can be made is named, a socket path in use is never replaced.
TEST(GdbStub, WhatCannotBeListenedOnIsExitTwoWithTheReason) {
  const testsupport::TempFolder folder("refused");
  const std::string taken = (folder / "taken").string();
  std::ofstream(taken) << "kept";
  const struct {
    std::string environment, gdb, message;
  } cases[] = {
      {"TMPDIR=/nonexistent-folder", "0",
       "TMPDIR=/nonexistent-folder: no temporary folder can be made there"},
      {"", "unix:" + taken, taken + " exists; name a path that does not"},
      {"", "unix:" + folder.Path().string() + "/" + std::string(120, 'x'),
       "a Unix socket's path is 1 to 107 bytes long"},
      {"", "unix:" + folder.Path().string() + "/line\nbreak",
       "a path with a line break cannot be given to gdb"},
      {"", "unix:" + folder.Path().string() + "/blank ", "ends with a blank"},
      {"", "gdb", "--gdb"},
      {"", "65536", "--gdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gdb);
    const CommandResult run = RunCommand(c.environment + " " + PEIRUN_PATH + " " + EMU_PROBE_TE +
                                         " --gdb " + ShellQuote(c.gdb));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_EQ(Slurp(taken), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1)
      << "a refused session left files behind";
}

// The module's entry stores its frame on the stack (the first push writes the word below the
// entry's stack pointer) and reads its PeiServices argument two words above it.
TEST(GdbStub, WatchpointsStopAfterTheAccessingInstruction) {
  PeirunUnderGdb peirun(MODULE_TE_PATH);
  Client client(peirun.Port());
  ASSERT_TRUE(client.Connected());
  const std::string registers = client.Ask("g");
  ASSERT_EQ(registers.size(), 352u);
  const uint32_t esp = ParseLittleEndian(registers.substr(32, 8));
  const uint32_t entry = ParseLittleEndian(registers.substr(64, 8));

  EXPECT_EQ(client.Ask(Format("Z2,%x,4", esp - 4)), "OK");
  client.Send("c");
  EXPECT_EQ(client.Packet(), Format("T05watch:%x;", esp - 4));
  EXPECT_GT(ParseLittleEndian(client.Ask("p8")), entry);  // after the push, not at it
  EXPECT_EQ(client.Ask(Format("z2,%x,4", esp - 4)), "OK");

  EXPECT_EQ(client.Ask(Format("Z4,%x,4", esp + 8)), "OK");
  client.Send("c");
  EXPECT_EQ(client.Packet(), Format("T05awatch:%x;", esp + 8));
  EXPECT_EQ(client.Ask(Format("z4,%x,4", esp + 8)), "OK");
  EXPECT_EQ(client.Ask(Format("z4,%x,4", esp + 8)), "E0E");  // gone already

  client.Send("c");
  std::string console = client.Packet();
  EXPECT_EQ(console[0], 'O');
  EXPECT_EQ(client.Packet(), "W00");
  EXPECT_EQ(peirun.Finish().status, 0);
}

TEST(GdbStub, ViolationsStopWithASignalAndTheBootEnds) {
  struct Case {
    ProbeAction action;
    std::string stop;          // the stop reply: SIGSEGV, SIGILL
    std::string message;       // printed on gdb's console first
    bool namesTheInstruction;  // the message's address is the faulting instruction's
  };
  const Case cases[] = {
      {kProbeWriteImage, "T0b", "peirun: write to image at 0x", false},
      {kProbeHlt, "T04", "peirun: privileged instruction HLT at 0x", true},
      {kProbeX87, "T04", "peirun: x87 instruction at 0x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProbeRun probe(c.action);
    PeirunUnderGdb peirun(probe.Args());
    Client client(peirun.Port());
    ASSERT_TRUE(client.Connected());
    client.Send("c");
    std::string console = client.Packet();
    ASSERT_EQ(console[0], 'O');
    std::string text;
    for (size_t i = 1; i + 1 < console.size(); i += 2)
      text += static_cast<char>(std::stoi(console.substr(i, 2), nullptr, 16));
    EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
    EXPECT_EQ(client.Packet(), c.stop);
    // Stopped at the faulting instruction, inside the image.
    const uint32_t eip = ParseLittleEndian(client.Ask("p8"));
    EXPECT_GE(eip, kProbeImage);
    EXPECT_LT(eip, kProbeImage + fs::file_size(EMU_PROBE_TE));
    if (c.namesTheInstruction)
      EXPECT_EQ(text.substr(c.message.size() - 2, 10), image::Hex(eip, 8)) << text;
    client.Send("c");
    std::string ended = client.Packet();  // the module's end on the console, then the exit
    EXPECT_EQ(ended[0], 'O');
    EXPECT_EQ(client.Packet(), "W01");
    CommandResult run = peirun.Finish();
    EXPECT_EQ(run.status, 1);
  }
}

// A peirun ended by a catchable signal while it waits for gdb leaves no session files behind
// (the folder and a Unix socket named outside it), and the signal still ends it.
TEST(GdbStub, EverySignalThatEndsPeirunRemovesTheSessionsFiles) {
  const struct {
    const char* name;
    int number;
  } signals[] = {{"INT", SIGINT},   {"TERM", SIGTERM}, {"HUP", SIGHUP},   {"QUIT", SIGQUIT},
                 {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}};
  for (const auto& signal : signals) {
    SCOPED_TRACE(signal.name);
    const testsupport::TempFolder folder("signal");
    const std::string socket = (folder / "gdb.socket").string();
    // No core file from QUIT; the session's folder inside `folder`.
    const CommandResult run = RunCommand(
        "ulimit -c 0; TMPDIR=" + ShellQuote(folder.Path().string()) +
        " timeout --preserve-status -s " + signal.name + " 1 " + PEIRUN_PATH + " " +
        MODULE_TE_PATH + " --gdb unix:" + ShellQuote(socket) + " 2>&1");
    EXPECT_EQ(run.status, 128 + signal.number) << "the signal ended peirun";
    EXPECT_NE(run.out.find("attach with: gdb -x " + folder.Path().string()), std::string::npos)
        << run.out;
    EXPECT_TRUE(fs::is_empty(folder.Path())) << "left behind in " << folder.Path();
  }
}

TEST(GdbStub, CtrlCInterruptsARunAwayBootAndKillEndsIt) {
  ProbeRun probe(kProbeLoop);
  PeirunUnderGdb peirun(probe.Args());
  Client client(peirun.Port());
  ASSERT_TRUE(client.Connected());
  client.Send("c");
  EXPECT_EQ(client.Ack(), '+');
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // gdb sends nothing but Ctrl-C while the target runs: of a client's packets, the queue
  // keeps 64 for the next stop and drops the rest.
  constexpr int kSent = 100, kKept = 64;
  for (int i = 0; i < kSent; ++i) client.Send("g");
  client.Raw("\x03");
  EXPECT_EQ(client.Packet(), "T02");
  for (int i = 0; i < kKept; ++i) ASSERT_EQ(client.Packet().size(), 352u) << i;
  const uint32_t eip = ParseLittleEndian(client.Ask("p8"));
  EXPECT_GE(eip, kProbeImage);
  client.Send("k");
  CommandResult run = peirun.Finish();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("the debugger ended the run"), std::string::npos) << run.out;
  int dropped = 0;
  const std::regex line("dropped ([0-9]+) packets sent while the boot ran");
  for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), line);
       it != std::sregex_iterator(); ++it)
    dropped += std::stoi((*it)[1]);
  EXPECT_EQ(dropped, kSent - kKept) << run.err;
}

}  // namespace
