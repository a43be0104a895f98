// The system service's configuration file, Sorn.ini: the services that the
// plug-in manager starts and stops, the engine under [Engine] and the device
// drivers under [DeviceDriver]. Read whole; rewritten whole (to a new file
// beside it, renamed over it) when a driver is added or removed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class SornConfig {
public:
    static constexpr const char* kEngine = "Engine";
    static constexpr const char* kDeviceDriver = "DeviceDriver";
    static constexpr const char* kFileName = "Sorn.ini";
    // Written when there is no file yet (61 bytes).
    static constexpr const char kDefaultText[] =
        "#Version1.0\r\n\r\n[Engine]\r\npath=Sorn Engine\r\n\r\n[DeviceDriver]\r\n";
    // Paths reach at most this many characters.
    static constexpr std::size_t kMaxPath = 259;
    // A larger file is refused: a few hundred names never need so much.
    static constexpr off_t kMaxFileBytes = 1 << 20;

    // OpenFile results.
    enum OpenResult { kOpened = 0, kAccessDenied = 2, kPathTooLong = 3, kNoDirectory = 4, kOpenFailed = 5 };
    // Rewrite results.
    enum RewriteResult { kRewritten = 1, kRewriteFailed = 5 };

    // Where the file lives and where log lines and file writes go. An empty
    // directory means the program's own directory; tests put the file in a
    // folder of their own and inject failing writes.
    struct Seams {
        std::string directory;
        std::function<void(const std::string&)> log;
        // Lines an operator must see besides: a file that cannot be read or
        // is refused (error), the default file written (warning).
        std::function<void(const std::string&)> error;
        std::function<void(const std::string&)> warning;
        std::function<ssize_t(int fd, const void* data, size_t size)> write;
        std::function<int(int fd)> fsync;
        // Creates the new file from a mkostemp template (default mkostemp).
        std::function<int(char* pathTemplate)> createTemp;
    };

    SornConfig();
    explicit SornConfig(Seams seams);
    ~SornConfig();
    SornConfig(const SornConfig&) = delete;
    SornConfig& operator=(const SornConfig&) = delete;

    // Opens `path` (null: the default path), creating it with the default
    // text when it does not exist, and reads it into the sections. The file
    // stays open (for a rewrite) unless `closeAfter`. LastOpenResult() tells
    // why it failed. A file (or its folder) that is not a regular file (a
    // folder) owned by root or us, that its group or others can write, or
    // that is larger than kMaxFileBytes is refused (kOpenFailed): its names
    // choose what the service runs.
    bool OpenFile(const char* path, bool closeAfter);
    int LastOpenResult() const { return m_lastOpen; }
    void CloseFile();
    bool IsOpen() const { return m_fd >= 0; }

    // The walk over one section's values; a value is given only when it fits
    // into `size` bytes with its NUL (the buffer is zeroed otherwise).
    bool GetFirstValue(const char* section, char* buffer, std::size_t size);
    bool GetNextValue(char* buffer, std::size_t size);

    bool AddItem(const char* section, const char* value);
    bool RemoveItem(const char* section, const char* value);

    // Writes the stored sections to the file (which must be open).
    int Rewrite();

    // The default path: the directory and "/Sorn.ini"; empty on failure,
    // with the OpenFile result in `result`.
    std::string DefaultPath(int& result) const;
    const std::map<std::string, std::vector<std::string>, std::greater<>>& Sections() const { return m_sections; }

    // The sections that `bytes` holds, as the reader sees them.
    static std::map<std::string, std::vector<std::string>, std::greater<>> Parse(const std::string& bytes);

private:
    void Log(const std::string& line) const;
    // A failure to open: logged, and said as an error.
    void Problem(const std::string& line) const;
    // Why the open file at `path` may not be used, or empty.
    std::string Refusal(int fd, const std::string& path) const;
    void ReadAll();

    Seams m_seams;
    std::string m_path;
    int m_fd = -1;
    int m_lastOpen = kOpened;
    // Descending by name: Engine before DeviceDriver, the order of a rewrite.
    std::map<std::string, std::vector<std::string>, std::greater<>> m_sections;
    std::string m_cursorSection;
    std::size_t m_cursor = 0;
};
