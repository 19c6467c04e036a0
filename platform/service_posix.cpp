#include <iostream>

#include "service.h"

// POSIX has no service manager that a program installs itself in: the
// packages' systemd units (packaging/) run seatcast and seatcast-web.

namespace {

constexpr int kExitUsage = 64;

int windowsOnly(const ServiceIdentity& service, const char* option) {
  std::cerr << service.name << ": " << option
            << " is for Windows; here the systemd unit runs it as a service (systemctl enable "
               "--now "
            << service.name << ")\nRun with --help for more information.\n";
  return kExitUsage;
}

}  // namespace

int runProgram(const ServiceIdentity&, const std::function<int()>& program) {
  return program();
}

void reportRunning() {}

bool runningAsService() {
  return false;
}

bool servicesInstallable() {
  return false;
}

std::filesystem::path defaultServiceLog() {
  return {};
}

int installService(const ServiceIdentity& service, const std::filesystem::path&) {
  return windowsOnly(service, "--install-service");
}

int uninstallService(const ServiceIdentity& service) {
  return windowsOnly(service, "--uninstall-service");
}
