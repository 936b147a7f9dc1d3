#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "daemon.h"

namespace ktscan_sim {

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--socket") {
            if (!value(&o->socket_path)) return false;
        } else if (arg == "--control") {
            if (!value(&o->control_path)) return false;
        } else if (arg == "--document") {
            if (!value(&o->document)) return false;
        } else if (arg == "--seed") {
            if (!value(&v)) return false;
            errno = 0;
            char* end = nullptr;
            unsigned long long s = strtoull(v.c_str(), &end, 0);
            if (errno || end == v.c_str() || *end || v[0] == '-') {
                *error = "bad seed '" + v + "'";
                return false;
            }
            o->seed = s;
        } else if (arg == "--speed") {
            if (!value(&v)) return false;
            char* end = nullptr;
            double s = strtod(v.c_str(), &end);
            if (end == v.c_str() || *end || !std::isfinite(s) || s <= 0 || s > 1e6) {
                *error = "bad speed '" + v + "' (a factor above 0)";
                return false;
            }
            o->speed = s;
        } else if (arg == "--trace") {
            if (!value(&o->trace_file)) return false;
        } else if (arg == "--help" || arg == "-h") {
            *error = "";
            return false;
        } else {
            *error = "unknown argument '" + arg + "'";
            return false;
        }
    }
    if (o->socket_path.empty()) {
        *error = "--socket PATH is required";
        return false;
    }
    if (o->socket_path == o->control_path) {
        *error = "--socket and --control must differ";
        return false;
    }
    return true;
}

}  // namespace ktscan_sim
