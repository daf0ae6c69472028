// Opening the files that edits add: the probe runs on a thread of its own, so an edit returns at
// once; what each edit has to tell the host comes from the creating thread's event loop, in the
// order of the edits, and the worker enters an entry only after that.
#include "decoder/ClipDecoder.h"
#include "player/Player.h"

MediaSource* Player::SourceFor(const char* path, bool* isNew, uint64_t* ticket) {
    *ticket = ++ticketsIssued;
    return pool.AcquireSource(path, isNew);
}

void Player::OpenEntry(MediaSource* source, bool isNew, uint64_t ticket, uint64_t entry) {
    source->AddRef();
    const OpeningJob job{source, ticket, entry, isNew};
    bool here;
    {
        std::lock_guard<std::mutex> lock(openingLock);
        // Without the thread (an engine not started) the probe runs inside the edit. A file
        // known already, with nothing before it still to open or tell, is told at once, as a
        // probe would have told it.
        here =
            !openingThread.joinable() || (!isNew && source->Probed() && openingJobs.empty() &&
                                          hostReports.empty() && ticketsDone.load() + 1 == ticket);
        if (!here) {
            openingJobs.push_back(job);
        }
    }
    if (here) {
        RunOpeningJob(job, false);
        DeliverOpenings();
    } else {
        openingWake.notify_one();
    }
}

void Player::StartOpening() {
    openingThread = std::thread([this] { OpeningProc(); });
}

void Player::StopOpening() {
    {
        std::lock_guard<std::mutex> lock(openingLock);
        openingQuit = true;
    }
    openingWake.notify_all();
    if (openingThread.joinable()) {
        openingThread.join();
    }
    std::deque<OpeningJob> left;
    {
        std::lock_guard<std::mutex> lock(openingLock);
        left.swap(openingJobs);
        hostReports.clear();
    }
    for (const OpeningJob& job : left) {
        job.source->Release();
    }
    openingClosed = true;
    openingFinished.notify_all();
}

void Player::OpeningProc() {
    std::unique_lock<std::mutex> lock(openingLock);
    for (;;) {
        openingWake.wait(lock, [this] { return openingQuit || !openingJobs.empty(); });
        if (openingQuit) {
            return;
        }
        const OpeningJob job = openingJobs.front();
        openingJobs.pop_front();
        lock.unlock();
        RunOpeningJob(job, true);
        lock.lock();
    }
}

void Player::RunOpeningJob(const OpeningJob& job, bool queueDelivery) {
    probedVideoCodec = -1;
    probedAudio = AudioStream();
    if (job.probe) {
        // A failed allocation leaves the source described as far as the probe came: it is
        // still marked probed, so that nothing waits for it.
        RunGuarded("Player::RunOpeningJob", [&] {
            pool.ProbeSource(job.source, videoWidth, videoHeight, outputSampleRate, this);
        });
        job.source->probed.store(true, std::memory_order_release);
    }
    std::vector<HostReport> reports;
    RunGuarded("Player::RunOpeningJob", [&] {
        if (probedVideoCodec >= 0) {
            HostReport r;
            r.ticket = job.ticket;
            r.metaData = true;
            r.codec = probedVideoCodec;
            reports.push_back(r);
        }
        if (probedAudio.channels > 0) {
            HostReport r;
            r.ticket = job.ticket;
            r.audio = probedAudio;
            reports.push_back(r);
        }
        if (job.source->error != DecoderError::None) {
            HostReport r;
            r.ticket = job.ticket;
            r.entry = job.entry;
            r.file = job.source->info.file;
            r.error = job.source->error;
            reports.push_back(std::move(r));
        }
    });
    job.source->Release();
    bool queue = false;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(openingLock);
        // A failed allocation drops what is left of this job's reports (logged below, outside
        // the leaf lock), never the ticket: nothing may go on waiting for a job that is over,
        // and no exception may leave the opening thread.
        try {
            for (HostReport& r : reports) {
                hostReports.push_back(std::move(r));
            }
        } catch (const std::bad_alloc&) {
            dropped = true;
        }
        ticketsDone = job.ticket;
        if (hostReports.empty()) {
            ticketsReported = job.ticket;
        } else if (queueDelivery && !deliveryQueued) {
            deliveryQueued = true;
            queue = true;
        }
    }
    openingFinished.notify_all();
    if (dropped) {
        LogDroppedWork("Player::RunOpeningJob");
    }
    if (queue && !RunGuarded("Player::RunOpeningJob", [this] { QueueApc<DeliverOpeningsApc>(); })) {
        // Not queued: the next job, or a read that waits for the probes, delivers them.
        std::lock_guard<std::mutex> lock(openingLock);
        deliveryQueued = false;
    }
    wakeEvent.set();  // a seek may wait for this entry
}

void Player::DeliverOpeningsApc(void* player) {
    static_cast<Player*>(player)->DeliverOpenings();
}

void Player::DeliverOpenings() {
    if (delivering || openingClosed) {
        return;
    }
    delivering = true;
    for (;;) {
        HostReport r;
        {
            std::lock_guard<std::mutex> lock(openingLock);
            if (hostReports.empty()) {
                deliveryQueued = false;
                break;
            }
            // Left at the front while it is told: its ticket is not told before it is.
            r = hostReports.front();
        }
        if (r.metaData) {
            if (preview) {
                preview->OpenVideo(videoWidth, videoHeight);  // the bitmap at the programme's size
            }
            if (callback) {
                callback->OnLoadMetaData(this, r.codec);
            }
        } else if (r.audio.channels > 0) {
            OpenAudioDevice(r.audio.channels, r.audio.sampleRate, r.audio.bytesPerSample);
        } else if (callback) {
            // With the entry's index now; an entry removed meanwhile is no longer told of.
            int index;
            {
                std::lock_guard<std::mutex> lock(timelineLock);
                index = timeline.IndexOf(r.entry);
            }
            if (index >= 0) {
                callback->OnError(this, index, r.file.c_str(), DecoderErrorText(r.error));
            }
        }
        {
            std::lock_guard<std::mutex> lock(openingLock);
            hostReports.pop_front();
            ticketsReported =
                hostReports.empty() ? ticketsDone.load() : hostReports.front().ticket - 1;
        }
        wakeEvent.set();
    }
    delivering = false;
}

void Player::WaitOpened(uint64_t ticket) {
    {
        std::unique_lock<std::mutex> lock(openingLock);
        openingFinished.wait(lock, [&] { return ticketsDone.load() >= ticket || openingClosed; });
    }
    DeliverOpenings();
}

bool Player::EntryOpenedLocked(int index) const {
    const ClipEntry& e = timeline.Entries()[index];
    return e.ticket <= ticketsReported.load() && e.source->Probed();
}

bool Player::SeekWaitsForOpening(const PlayerCommand& cmd) {
    if (cmd.code != CommandSeek) {
        return false;
    }
    std::lock_guard<std::mutex> lock(timelineLock);
    const int index = cmd.entry != 0 ? timeline.IndexOf(cmd.entry) : cmd.argument;
    // A seek whose entry went has nothing to wait for: the worker drops it.
    return timeline.Names(index) && !EntryOpenedLocked(index);
}

int Player::GetVideoWidth() {
    {
        // Until a file fixed the size, the files still being probed may.
        std::unique_lock<std::mutex> lock(openingLock);
        openingFinished.wait(lock, [&] {
            return videoWidth.load() > 0 || ticketsDone.load() >= ticketsIssued || openingClosed;
        });
    }
    DeliverOpenings();
    return videoWidth.load();
}

int Player::GetVideoHeight() {
    GetVideoWidth();
    return videoHeight.load();
}
