// The input of the option-table fuzz targets: the first byte picks the transport and whether
// the name is one of its rows' (the second byte picks the row) or the text up to '='.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include "common/option_table.h"

struct OptionInput {
    uint8_t transport;
    uint8_t pick;
    bool tableName;
    std::string name;
    std::string_view value;
};

inline bool readOptionInput(const uint8_t* data, size_t size, uint8_t transports, OptionInput& in) {
    if (size < 2 || size > 4096) return false;
    in.transport = static_cast<uint8_t>((data[0] & 0x7f) % transports);
    in.tableName = data[0] & 0x80;
    in.pick = data[1];
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    in.value = text;
    if (in.tableName) return true;
    size_t eq = text.find('=');
    in.name = std::string(text.substr(0, eq));
    in.value = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
    return !in.name.empty();
}

template <class Row>
std::string optionRowName(std::span<const Row> rows, uint8_t pick) {
    return std::string(rows[pick % rows.size()].name);
}

// The option given, then again with the second half of its value over the first.
template <class Set>
void setOptionTwice(Set set, const std::string& name, std::string_view value) {
    set(name, value);
    set(name, value.substr(value.size() / 2));
}

template <class Ops>
auto optionSetter(Ops& ops, void** record) {
    return [&ops, record](const std::string& n, std::string_view v) {
        return ops.setOption(ops.instance, record, n.data(), static_cast<int32_t>(n.size()), v.data(),
                             static_cast<int32_t>(v.size()));
    };
}
