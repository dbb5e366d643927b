/*
 * Collects a subcommand's results as key and value pairs and joins them into one JSON object.
 * Values are turned into JSON text when they are added, and json() copies them unchanged, so a new
 * kind of field must do its own quoting. Fields come out in the order they were added, and a
 * repeated key is not merged.
 */
#include "report.h"

#include <cstdio>

namespace montool {

std::string json_string(const std::string &text) {
    std::string quoted = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", ch);
            quoted += escape;
        } else {
            quoted += static_cast<char>(ch);
        }
    }
    return quoted + "\"";
}

void Report::number(const std::string &key, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    fields_.emplace_back(key, text);
}

void Report::integer(const std::string &key, uint64_t value) { fields_.emplace_back(key, std::to_string(value)); }

void Report::text(const std::string &key, const std::string &value) { fields_.emplace_back(key, json_string(value)); }

void Report::flag(const std::string &key, bool value) { fields_.emplace_back(key, value ? "true" : "false"); }

bool Report::has(const std::string &key) const {
    for (const auto &field : fields_) {
        if (field.first == key) return true;
    }
    return false;
}

std::string Report::json(ExitStatus status, const std::string &error) const {
    std::string out = "{\"command\":" + json_string(command_) + ",\"status\":" + std::to_string(exit_code(status));
    for (const auto &[key, value] : fields_) out += "," + json_string(key) + ":" + value;
    if (!error.empty()) out += ",\"error\":" + json_string(error);
    return out + "}";
}

}  // namespace montool
