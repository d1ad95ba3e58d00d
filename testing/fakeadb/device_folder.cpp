/*
 * Keeps the state of fake devices in small text files, so that separate processes can share it.
 * Device maps each kind of state to a file in its folder and caches nothing: getters read the file
 * again, and most setters write it out whole. FakeAdb owns the folder above the devices, with the
 * link to the program, the scenario, the call log, the time and the marker files. Lists of words
 * are logged one per line with tabs and line breaks escaped.
 */
#include "testing/fakeadb/device_folder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace scanlume::fakeadb {

namespace {

// A file that is missing or can't be opened reads as "", the same as an empty one; the getters
// below rely on this for their defaults.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeAll(const fs::path& path, const std::string& content) {
  // An output stream does not create folders, so the parent has to exist first. The temporary
  // stream closes at the end of its statement, so the content is written out before the return.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void appendLine(const fs::path& path, const std::string& line) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << line << '\n';
}

// Blank lines are dropped, so this suits only files where they carry no meaning; readWords reads
// its lines itself for that reason.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) result.push_back(line);
  }
  return result;
}

std::map<std::string, std::string> readPairs(const fs::path& path) {
  std::map<std::string, std::string> pairs;
  for (const std::string& line : lines(readAll(path))) {
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c". Lines without one are
    // skipped, and a repeated key keeps its last value.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) pairs[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return pairs;
}

// Nothing is escaped: a key must not contain '=', and neither key nor value may contain a line
// break.
void writePairs(const fs::path& path, const std::map<std::string, std::string>& pairs) {
  std::string content;
  for (const auto& [key, value] : pairs) content += key + "=" + value + "\n";
  writeAll(path, content);
}

// Empty parts are kept, and there is always one part more than there are separators. Even empty
// text gives one part, which makes front() valid for the callers.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Tabs separate words and a line break ends the entry, so both are escaped inside a word. The
// backslash is escaped too, or a word with a real backslash before a "t" would be read back as a
// tab.
std::string wordsLine(const Words& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += '\t';
    for (const char c : word) {
      if (c == '\\')
        line += "\\\\";
      else if (c == '\t')
        line += "\\t";
      else if (c == '\n')
        line += "\\n";
      else
        line += c;
    }
  }
  return line;
}

Words lineWords(const std::string& line) {
  // Starts with one empty word, so an empty line gives a list of one empty word, not an empty
  // list.
  Words words(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\t') {
      words.emplace_back();
    } else if (line[i] == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      // Any other escaped character stands for itself, which covers the doubled backslash. A lone
      // backslash at the end of the line fails the length check above and is kept as it is.
      words.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      words.back() += line[i];
    }
  }
  return words;
}

}  // namespace

void appendWords(const fs::path& log, const Words& words) {
  appendLine(log, wordsLine(words));
}

std::vector<Words> readWords(const fs::path& path) {
  std::vector<Words> result;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) result.push_back(lineWords(line));
  return result;
}

// The suffix is added to the full name, so "x/adb" gives "x/adb.state". The path follows from the
// program's path alone, so whoever knows one can find the other.
fs::path stateFolderOf(const fs::path& program) {
  return fs::path(program.string() + ".state");
}

std::string Device::state() const {
  const std::string state = readAll(folder_ / "state");
  // With no state written the device is "device", adb's word for one that is connected and ready.
  // Otherwise the first line counts, without the line break setState adds.
  return state.empty() ? "device" : split(state, '\n').front();
}

void Device::setState(const std::string& state) const {
  writeAll(folder_ / "state", state + "\n");
}

// Each line is a name followed by tab-separated fields, either bare flags or key=value, such as
// "shop", "disabled", "version=1.2". Unknown fields are ignored. "launcher" and "off" may repeat
// and add up; for the other values the last one wins.
std::vector<Package> Device::packages() const {
  std::vector<Package> packages;
  for (const std::string& line : lines(readAll(folder_ / "packages"))) {
    const std::vector<std::string> fields = split(line, '\t');
    Package package{.name = fields.front()};
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const std::string& field = fields[i];
      const std::size_t equals = field.find('=');
      // For a bare flag equals is npos, and substr then takes the whole field as the key.
      const std::string key = field.substr(0, equals);
      const std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
      if (key == "disabled")
        package.disabled = true;
      else if (key == "removed")
        package.removed = true;
      else if (key == "third-party")
        package.thirdParty = true;
      else if (key == "agent")
        package.agent = true;
      else if (key == "client")
        package.client = true;
      else if (key == "launcher")
        package.launcher.push_back(value);
      else if (key == "off")
        package.offComponents.push_back(value);
      else if (key == "version")
        package.version = value;
      else if (key == "version-code")
        package.versionCode = value;
      else if (key == "signer")
        package.signer = value;
    }
    packages.push_back(std::move(package));
  }
  return packages;
}

// Replaces the whole list. The keywords must match those packages() compares with, since that
// ignores a field it doesn't know. False flags and empty values are left out and read back as the
// defaults.
void Device::setPackages(const std::vector<Package>& packages) const {
  std::string content;
  for (const Package& p : packages) {
    content += p.name;
    if (p.disabled) content += "\tdisabled";
    if (p.removed) content += "\tremoved";
    if (p.thirdParty) content += "\tthird-party";
    if (p.agent) content += "\tagent";
    if (p.client) content += "\tclient";
    for (const std::string& activity : p.launcher) content += "\tlauncher=" + activity;
    for (const std::string& component : p.offComponents) content += "\toff=" + component;
    if (!p.version.empty()) content += "\tversion=" + p.version;
    if (!p.versionCode.empty()) content += "\tversion-code=" + p.versionCode;
    if (!p.signer.empty()) content += "\tsigner=" + p.signer;
    content += "\n";
  }
  writeAll(folder_ / "packages", content);
}

// A missing file and a missing key both give nullopt, while a key stored with an empty value gives
// "".
std::optional<std::string> Device::setting(const std::string& space, const std::string& key) const {
  const auto pairs = readPairs(folder_ / "settings" / space);
  const auto found = pairs.find(key);
  if (found == pairs.end()) return std::nullopt;
  return found->second;
}

void Device::putSetting(const std::string& space, const std::string& key,
                        const std::string& value) const {
  // Reads all pairs, changes one and writes them all back, which keeps the other keys. No lock is
  // held in between, so writers of the same file have to take turns.
  auto pairs = readPairs(folder_ / "settings" / space);
  pairs[key] = value;
  writePairs(folder_ / "settings" / space, pairs);
}

std::map<std::string, std::string> Device::props() const {
  return readPairs(folder_ / "props");
}

void Device::setProp(const std::string& key, const std::string& value) const {
  auto pairs = props();
  pairs[key] = value;
  writePairs(folder_ / "props", pairs);
}

std::map<std::string, std::string> Device::agent() const {
  return readPairs(folder_ / "agent");
}

// Replaces every pair, unlike setProp: to change one value, start from agent() and pass the whole
// map back. setClient works the same way.
void Device::setAgent(const std::map<std::string, std::string>& agent) const {
  writePairs(folder_ / "agent", agent);
}

std::map<std::string, std::string> Device::client() const {
  return readPairs(folder_ / "client");
}

void Device::setClient(const std::map<std::string, std::string>& client) const {
  writePairs(folder_ / "client", client);
}

std::vector<std::pair<std::string, std::string>> Device::addresses() const {
  std::vector<std::pair<std::string, std::string>> addresses;
  for (const std::string& line : lines(readAll(folder_ / "ipv4"))) {
    const std::vector<std::string> fields = split(line, '\t');
    if (fields.size() == 2) addresses.emplace_back(fields[0], fields[1]);
  }
  return addresses;
}

void Device::setAddresses(const std::vector<std::pair<std::string, std::string>>& addresses) const {
  std::string content;
  for (const auto& [interface, address] : addresses) content += interface + "\t" + address + "\n";
  writeAll(folder_ / "ipv4", content);
}

fs::path Device::storagePath(const std::string& devicePath) const {
  // The leading slashes must go, because joining an absolute path with "/" would discard the
  // device folder. "/sdcard/a.txt" ends up as "files/sdcard/a.txt" inside it.
  std::string relative = devicePath;
  while (relative.starts_with('/')) relative.erase(0, 1);
  return folder_ / "files" / relative;
}

std::optional<std::string> Device::file(const std::string& devicePath) const {
  const fs::path path = storagePath(devicePath);
  // Folders give nullopt just as missing files do; an empty file gives "".
  if (!fs::is_regular_file(path)) return std::nullopt;
  return readAll(path);
}

void Device::putFile(const std::string& devicePath, const std::string& content) const {
  writeAll(storagePath(devicePath), content);
}

std::optional<std::string> Device::appop(const std::string& package, const std::string& op) const {
  const auto modes = readPairs(folder_ / "appops");
  // Package and operation form one key joined by a space, which setAppop must build in the same
  // way.
  const auto found = modes.find(package + " " + op);
  if (found == modes.end()) return std::nullopt;
  return found->second;
}

void Device::setAppop(const std::string& package, const std::string& op,
                      const std::string& mode) const {
  auto modes = readPairs(folder_ / "appops");
  modes[package + " " + op] = mode;
  writePairs(folder_ / "appops", modes);
}

std::optional<int> Device::vncServerPort() const {
  const std::string port = readAll(folder_ / "vnc");
  if (port.empty()) return std::nullopt;
  return std::atoi(port.c_str());
}

// No port is stored as no file, which is what vncServerPort looks for. The error_code overload
// keeps a failed removal from throwing.
void Device::setVncServerPort(std::optional<int> port) const {
  std::error_code ignored;
  if (port)
    writeAll(folder_ / "vnc", std::to_string(*port) + "\n");
  else
    fs::remove(folder_ / "vnc", ignored);
}

void Device::setClockOffset(std::chrono::milliseconds offset) const {
  writeAll(folder_ / "clock", std::to_string(offset.count()) + "\n");
}

void Device::logShell(const Words& words) const {
  appendWords(folder_ / "shell-log", words);
}

std::vector<Words> Device::shellLog() const {
  return readWords(folder_ / "shell-log");
}

// The state sits beside the link, not beside the built program, so each folder has a state of its
// own while sharing one program. Making the state folders first also creates the folder the link
// goes into. An existing link makes create_symlink throw, so every FakeAdb needs a fresh folder.
FakeAdb::FakeAdb(const fs::path& folder, const fs::path& builtProgram)
    : program_(folder / "adb"), state_(stateFolderOf(folder / "adb")) {
  fs::create_directories(state_ / "devices");
  fs::create_symlink(builtProgram, program_);
}

// Model "X" gets the product name "X_ru" and the device name "X_dev". Adding a known serial again
// resets these three properties and keeps the rest of its state.
Device FakeAdb::addDevice(const std::string& serial, const std::string& model) const {
  Device device(state_ / "devices" / serial);
  fs::create_directories(device.folder());
  device.setProp("ro.product.model", model);
  device.setProp("ro.product.name", model + "_ru");
  device.setProp("ro.product.device", model + "_dev");
  return device;
}

// Creates nothing on disk; a serial that was never added reads as a device with default state.
Device FakeAdb::device(const std::string& serial) const {
  return Device(state_ / "devices" / serial);
}

void FakeAdb::addScenario(const std::string& line) const {
  appendLine(state_ / "scenario", line);
}

void FakeAdb::setNow(std::int64_t unixMillis) const {
  // Moved over the old file, so that a device reading it never sees it half written.
  writeAll(state_ / "now.new", std::to_string(unixMillis) + "\n");
  // Both names are in the same folder, as a rename can't cross file systems.
  fs::rename(state_ / "now.new", state_ / "now");
}

std::vector<Words> FakeAdb::calls() const {
  return readWords(state_ / "calls");
}

bool FakeAdb::hanging() const {
  return fs::exists(state_ / "hanging");
}

void FakeAdb::release() const {
  // Opening the stream creates the file, and its existence is the whole signal, as with "hanging"
  // above.
  std::ofstream(state_ / "released").flush();
}

}  // namespace scanlume::fakeadb
