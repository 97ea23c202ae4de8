#pragma once
// Installs the process's logger into a private folder for the length of a
// scope, with the copy to standard error dropped, and reads back what it wrote.
#include "support/test_support.h"
#include "thelib/log/logger.h"

#include <string>

namespace mvtest {

class LogCapture {
public:
    explicit LogCapture(const std::string& spec = "debug") {
        dalvern::thelib::logger::LoggerConfig config;
        config.dir = dir_.path() / "logs";
        config.stderr_fd = -1;
        dalvern::thelib::logger::setup_logger(config, spec);
    }
    ~LogCapture() { dalvern::thelib::logger::reset_for_testing(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        auto file = dalvern::thelib::logger::current_log_file();
        return file ? read_file(*file) : std::string();
    }
    // How many lines end with "LEVEL target: message".
    int count(const std::string& level, const std::string& target, const std::string& message) const {
        const std::string needle = " " + level + " " + target + ": " + message + "\n";
        const std::string all = text();
        int n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }
    // True when some line ends with "LEVEL target: message".
    bool has(const std::string& level, const std::string& target, const std::string& message) const {
        return count(level, target, message) > 0;
    }
    // True when some line of that level and target holds `part`.
    bool has_part(const std::string& level, const std::string& target, const std::string& part) const {
        const std::string all = text();
        const std::string head = " " + level + " " + target + ": ";
        size_t pos = 0;
        while ((pos = all.find(head, pos)) != std::string::npos) {
            size_t end = all.find('\n', pos);
            if (all.substr(pos, end - pos).find(part) != std::string::npos) return true;
            pos = end;
        }
        return false;
    }

private:
    TempDir dir_;
};

}  // namespace mvtest
