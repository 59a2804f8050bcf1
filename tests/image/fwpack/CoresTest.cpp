// fwpack cores on the insertion tests' firmware: one line per core found, and an input holding
// no core, or no file at all to read, refused with exit status 2 naming it.
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "Fwpack.h"

namespace {

using namespace fwpack_test;

TEST_F(FwpackInsert, CoresPrintsEachCoreAndRefusesAnInputWithoutOne) {
  const Result found = Fwpack("cores " + Q(image_), dir_ / "err");
  ASSERT_EQ(found.status, 0) << Text(dir_ / "err");
  EXPECT_EQ(found.out.rfind("PEI core: IA-32 (machine 0x14C) in volume at image offset 0x0 > ", 0),
            0u)
      << found.out;
  EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 1) << found.out;

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<fs::path, std::string> refused[] = {
      {te_, te_.string() + ": no volume in it, nor one nested"},
      {fifo, "cannot read a FIFO"},
  };
  for (const auto& [input, fault] : refused) {
    SCOPED_TRACE(input);
    const Result r = Fwpack("cores " + Q(input), dir_ / "err");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string err = Text(dir_ / "err");
    EXPECT_EQ(err.rfind("fwpack cores: ", 0), 0u) << err;
    EXPECT_NE(err.find(fault), std::string::npos) << err;
  }
}

}  // namespace
