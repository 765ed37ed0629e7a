// Outside Windows a file held open by another program says nothing about unsaved changes, so
// the second reading is skipped.
#include "dovrin/file_time.hpp"

namespace dovrin {

namespace {
class NoExclusiveFileTime final : public ExclusiveFileTime {
 public:
  std::optional<double> read(const std::filesystem::path& /*path*/) const override {
    return std::nullopt;
  }
};
}  // namespace

const ExclusiveFileTime& ExclusiveFileTime::system() {
  static const NoExclusiveFileTime instance;
  return instance;
}

}  // namespace dovrin
