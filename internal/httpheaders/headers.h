#pragma once

// HTTP header fields: names compare without regard to ASCII case, order of arrival is kept.
// Shared by the server's requests and responses and by the outbound client.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scanlume::httpheaders {

// Without leading and trailing spaces, tabs and line ends, as header values are read.
std::string_view trimSpace(std::string_view text);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, "" when absent.
  [[nodiscard]] std::string get(std::string_view name) const;
  [[nodiscard]] const std::string* find(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return find(name) != nullptr; }
  // Every value of the field, in order of arrival.
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;

  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace scanlume::httpheaders
