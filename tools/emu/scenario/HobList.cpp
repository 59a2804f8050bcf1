// The `hobs` entries encoded as the HOB list the guest walks.
#include "emu/scenario/HobList.h"

#include <algorithm>

#include "HobFormat.h"
#include "image/Address.h"

namespace emu {

// Lays the HOBs end to end, each a header, its GUID if any, its data and zero padding, then closes
// with an end HOB; a raw list is returned as given.
size_t HobEncodedSize(const HobEntry& h) {
  size_t natural = (h.type == kGuidHobType ? kGuidHobHeaderSize : kHobHeaderSize) + h.data.size();
  // A given length is not rounded up, but the header is still written whole: a length of 4 takes 8
  // bytes.
  if (h.length) return std::max<size_t>(*h.length, kHobHeaderSize);
  return image::AlignUp(natural, kHobAlignment);
}

std::vector<uint8_t> BuildHobList(const Scenario& s) {
  if (s.rawHobList) return *s.rawHobList;
  std::vector<uint8_t> list;
  auto append = [&list](const HobEntry& h) {
    std::vector<uint8_t> hob(kHobHeaderSize, 0);
    if (h.guid) {
      const auto* name = reinterpret_cast<const uint8_t*>(&*h.guid);
      hob.insert(hob.end(), name, name + sizeof(Guid));
    }
    hob.insert(hob.end(), h.data.begin(), h.data.end());
    size_t size = HobEncodedSize(h);
    // Pads or cuts: 24 + 5 bytes grow from 29 to 32, while a given length of 24 drops the data.
    hob.resize(size, 0);
    uint16_t length = h.length ? *h.length : static_cast<uint16_t>(size);
    hob[0] = static_cast<uint8_t>(h.type);
    hob[1] = static_cast<uint8_t>(h.type >> 8);
    hob[2] = static_cast<uint8_t>(length);
    hob[3] = static_cast<uint8_t>(length >> 8);
    list.insert(list.end(), hob.begin(), hob.end());
  };
  for (const HobEntry& h : s.hobs) append(h);
  append(HobEntry{kEndOfHobListType, std::nullopt, {}, std::nullopt});
  return list;
}

}  // namespace emu
