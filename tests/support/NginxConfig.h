#pragma once

// The start of an nginx configuration for a server a test runs: in the
// foreground as one process, every file it writes (pid, error log, request
// bodies) under `dir`. The caller adds its settings and server blocks inside
// the http block and closes it with "}\n".

#include <string>

namespace testsupport {

inline std::string NginxConfigStart(const std::string& dir) {
    const std::string tmp = dir + "/tmp;\n";
    return "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n"
           "events { worker_connections 64; }\n"
           "http {\n  access_log off;\n"
           "  client_body_temp_path " + tmp + "  proxy_temp_path " + tmp + "  fastcgi_temp_path " + tmp +
           "  uwsgi_temp_path " + tmp + "  scgi_temp_path " + tmp;
}

}  // namespace testsupport
