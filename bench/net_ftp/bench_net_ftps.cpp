// FTPS upload throughput: our client (explicit TLS, PROT P, active and
// passive) against `curl --ssl-reqd -T` uploading the same file to the same
// vsftpd on loopback in the same run (vsftpd requires TLS for login and data,
// with session reuse).
//
//   bench_net_ftps [megabytes=50]
//
// Prints MB/s for each and the ratio ours/curl (target >= 0.8).

#include "net/NetFTP.h"
#include "tests/support/TlsTestPeers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double OursOnce(const testsupport::VsftpdTestServer& server, const testsupport::TestCertificate& certificate,
                const std::string& file, bool passive, const std::string& name)
{
    TNetFTP ftp;
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(server.port());
    ftp.SetUsername("anonymous");
    ftp.SetPassword("bench@example.org");
    ftp.SetSecurity(fsTLS);
    ftp.SetTrustedFingerprint(certificate.fingerprint);
    ftp.SetPassive(passive);
    ftp.SetTransferType(ftBinary);
    const auto start = Clock::now();
    ftp.OpenSession();
    ftp.StoreFile(file, name);
    ftp.QuitSession();
    return Seconds(start);
}

double CurlOnce(const testsupport::VsftpdTestServer& server, const std::string& file, const std::string& name)
{
    const std::string command = "curl -s -S --ssl-reqd -k -T '" + file + "' 'ftp://anonymous:bench@127.0.0.1:" +
                                std::to_string(server.port()) + "/" + name + "'";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
    }
    return Seconds(start);
}

void CheckSize(const testsupport::VsftpdTestServer& server, const std::string& name, std::uintmax_t size)
{
    if (std::filesystem::file_size(server.StoredPath(name)) != size) {
        std::fprintf(stderr, "%s arrived with the wrong size\n", name.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!testsupport::VsftpdTestServer::Available()) {
        std::fprintf(stderr, "vsftpd must start as root; nothing measured\n");
        return 1;
    }
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 50;
    testsupport::TempDir scratch;
    const std::string file = scratch.file("upload.bin");
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1024 * 1024, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7 + 3);
        for (long i = 0; i < megabytes; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const auto size = std::filesystem::file_size(file);
    const auto certificate = testsupport::MakeTestCertificate(scratch);
    testsupport::VsftpdTestServer server(certificate);

    double passive = 1e30, active = 1e30, curl = 1e30;
    for (int run = 0; run < 3; ++run) {
        passive = std::min(passive, OursOnce(server, certificate, file, true, "www/passive.bin"));
        CheckSize(server, "www/passive.bin", size);
        active = std::min(active, OursOnce(server, certificate, file, false, "www/active.bin"));
        CheckSize(server, "www/active.bin", size);
        curl = std::min(curl, CurlOnce(server, file, "www/curl.bin"));
        CheckSize(server, "www/curl.bin", size);
    }
    const double mb = static_cast<double>(megabytes);
    std::printf("FTPS upload %ld MB to vsftpd: TNetFTP passive %.0f MB/s, active %.0f MB/s, curl --ssl-reqd -T %.0f MB/s\n",
                megabytes, mb / passive, mb / active, mb / curl);
    std::printf("ratio ours/curl: passive %.2f, active %.2f\n", curl / passive, curl / active);
    return 0;
}
