// Logs from two threads into a file output and returns from main with the output still installed:
// the process-wide logger must write everything queued and end its output thread cleanly at exit.
#include "common/log/log.h"
#include "common/log/logformatter.h"
#include "common/log/logoutput.h"

#include <QCoreApplication>

#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

std::atomic<bool> g_mainReturned { false };

class MessageFormatter : public Log::LogFormatter
{
public:
    MessageFormatter()
        : LogFormatter(true)
    {
    }
    QString format(const Log::log_info_ptr &info) const override { return info->message; }
};

class FileOutput : public Log::LogOutput
{
public:
    explicit FileOutput(const char *path)
        : LogOutput(std::make_unique<MessageFormatter>())
        , m_file(std::fopen(path, "w"))
    {
    }
    ~FileOutput() override
    {
        stop();
        wait();
    }

protected:
    void writeLine(qint32, const QString &line) override
    {
        // Keeps the records queued until main() has returned.
        while (!g_mainReturned.load())
            QThread::yieldCurrentThread();
        if (m_file)
            std::fprintf(m_file, "%s\n", qPrintable(line));
    }
    void close() override
    {
        if (m_file) {
            std::fprintf(m_file, "closed\n");
            std::fclose(m_file);
        }
        m_file = nullptr;
    }

private:
    std::FILE *m_file;
};

void logMany(const char *who)
{
    for (int i = 0; i < 1000; ++i)
        VEK_LOG_INFO(1, "common.logger", QStringLiteral("%1 %2").arg(QLatin1String(who)).arg(i));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    Log::Logger::instance()->addOutput(std::make_unique<FileOutput>(argv[1]), Log::Info, {});
    Log::Logger::instance()->startOutputs();

    std::thread worker(logMany, "worker");
    logMany("main");
    worker.join();
    g_mainReturned.store(true);
    return 0;
}
