#include "midiend.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The host's requests wait here until read; f_midi drops what does not fit.
constexpr std::size_t kInputBufferSize = 64 * 1024;

} // namespace

MidiEnd::MidiEnd(const QString &cardId, QObject *parent)
    : HostEnd(parent)
    , m_cardId(cardId)
{
}

MidiEnd::~MidiEnd()
{
    close();
}

bool MidiEnd::prepare(QString *)
{
    return true;
}

bool MidiEnd::open(QString *error)
{
    // /proc/asound/<id> links to the card's folder, "cardN".
    const QString cardFolder = QFileInfo(QStringLiteral("/proc/asound/") + m_cardId).symLinkTarget();
    bool numberOk = false;
    const QString name = QFileInfo(cardFolder).fileName();
    const int card = name.startsWith(QLatin1String("card")) ? name.mid(4).toInt(&numberOk) : -1;
    if (!numberOk || card < 0) {
        *error = QStringLiteral("no ALSA card %1 after the bind").arg(m_cardId);
        return false;
    }
    const QString path = QStringLiteral("/dev/snd/midiC%1D0").arg(card);
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    snd_rawmidi_params params = {};
    params.stream = SNDRV_RAWMIDI_STREAM_INPUT;
    params.buffer_size = kInputBufferSize;
    params.avail_min = 1;
    if (ioctl(m_fd, SNDRV_RAWMIDI_IOCTL_PARAMS, &params) != 0) {
        *error = QStringLiteral("cannot size the input buffer of %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        close();
        return false;
    }
    m_readable = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readable, &QSocketNotifier::activated, this, &MidiEnd::readAvailable);
    m_writable = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, &MidiEnd::writePending);
    // f_midi delivers the host's bytes only once the input runs, which the first read starts.
    readAvailable();
    return true;
}

void MidiEnd::close()
{
    if (m_fd < 0)
        return;
    delete m_readable;
    m_readable = nullptr;
    delete m_writable;
    m_writable = nullptr;
    // Closing would wait for the host to take what is buffered for it; the device is leaving.
    int stream = SNDRV_RAWMIDI_STREAM_OUTPUT;
    ioctl(m_fd, SNDRV_RAWMIDI_IOCTL_DROP, &stream);
    ::close(m_fd);
    m_fd = -1;
    m_pending.clear();
}

void MidiEnd::send(const QByteArray &bytes)
{
    // Closed, the device has left: its replies go nowhere.
    if (m_fd < 0)
        return;
    m_pending += bytes;
    if (!m_writable->isEnabled())
        writePending();
}

void MidiEnd::readAvailable()
{
    char buffer[kMaxReceivedLength];
    for (;;) {
        const ssize_t length = read(m_fd, buffer, sizeof buffer);
        if (length > 0) {
            Q_EMIT received(QByteArray(buffer, length));
            continue;
        }
        if (length < 0 && errno == EINTR)
            continue;
        // Anything but "nothing more yet" means the card has gone, and nothing more will come.
        if (length == 0 || errno != EAGAIN)
            m_readable->setEnabled(false);
        return;
    }
}

void MidiEnd::writePending()
{
    while (!m_pending.isEmpty()) {
        const ssize_t length = write(m_fd, m_pending.constData(), std::size_t(m_pending.size()));
        if (length > 0) {
            m_pending.remove(0, length);
            Q_EMIT sent();
            continue;
        }
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0 && errno == EAGAIN) {
            m_writable->setEnabled(true);
            return;
        }
        m_pending.clear();
    }
    m_writable->setEnabled(false);
}
