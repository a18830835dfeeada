// The testing seam of parse_part: the quick scanner's two ways of delivering cells, made
// comparable. Only tests include this.
#pragma once

namespace quorvane::platform::xlsx::testing {

// While one lives, parse_part on this thread hands every element to the handler, also the
// items it would hand to a PlainSink whole (so the two ways can be compared).
class ElementEventsOnly {
 public:
  ElementEventsOnly();
  ~ElementEventsOnly();
  ElementEventsOnly(const ElementEventsOnly&) = delete;
  ElementEventsOnly& operator=(const ElementEventsOnly&) = delete;
};

}  // namespace quorvane::platform::xlsx::testing
