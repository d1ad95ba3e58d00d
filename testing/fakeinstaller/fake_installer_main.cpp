// The product installer's stand-in: started (without arguments) in the folder it was
// downloaded to, it writes the marker file kMarker there and ends.

#include <fstream>

namespace {

constexpr const char* kMarker = "fake-installer.marker";

}  // namespace

int main() {
  std::ofstream marker(kMarker, std::ios::trunc);
  marker << "installer started\n";
  return marker ? 0 : 1;
}
