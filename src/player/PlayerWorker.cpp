// The worker thread: one pass per wake-up, each a flat list of steps (the command batch, or
// else the pause request; then the audio refill and packet reading).
#include "decoder/ClipDecoder.h"
#include "player/Player.h"

void Player::WorkerProc() {
    while (running) {
        wakeEvent.wait();
        if (!running) {
            break;
        }
        if (!RunGuarded("Player::WorkerProc", [this] { WorkerPass(); })) {
            RecoverDroppedPass();
        }
    }
    // The way out is guarded as the passes are: an allocation failing here must not end the
    // process (each step goes on without the ones before).
    RunGuarded("Player::WorkerProc", [this] { StopClock(); });
    // The frames reverse play held go before the decoders close.
    RunGuarded("Player::WorkerProc", [this] { EndReverse(); });
    if (ClipDecoder* d = playing) {
        RunGuarded("Player::WorkerProc", [d] { d->RecyclePackets(); });
    }
    RunGuarded("Player::WorkerProc", [this] { ResetAudio(); });
}

void Player::WorkerPass() {
    // The current decoder at the start of the pass; a seek to another entry replaces it.
    ClipDecoder* decoder = playing;
    if (RunCommandBatch(&decoder)) {
        ClearFlag(CutWanted);  // a seek or step came first
    } else if (!commandWaits) {
        ApplyPauseRequest();
        if (TestAndClear(CutWanted)) {
            MakeCut();
            decoder = playing;
        }
    } else if (pauseRequested) {
        // A seek waits for its entry's file: a pause is made now, play starts with the seek.
        ApplyPauseRequest();
    }
    ServiceEntryMoves();  // cuts without a prepared decoder, crossings of steps and reverse
    if (TestAndClear(RefillWanted)) {
        RefillAudio();
    }
    if (Reversing()) {
        ServiceReverse();  // reverse play reads the file itself, segment by segment
    } else {
        ServiceReading(decoder);
        // Playing, the codec that paused seeks decode with is not wanted until the next pause.
        // It is freed once playback is under way: joining its threads takes milliseconds that
        // the first frames' packets should not wait for.
        if (!paused && std::chrono::steady_clock::now() > playStartedAt + kSeekCodecKept) {
            ReleaseSeekCodec();
        }
        UpdatePreroll();  // backwards, no entry is entered at its in point
        PrefetchBehind(decoder);
        PrepareSeekCodec(decoder);
    }
    ReleaseUnusedDecoders();
}

void Player::ReleaseUnusedDecoders() {
    ClipDecoder* d = playing;
    if (d && paused) {
        // The clock is stopped: a decoder whose file left the timeline is let go even while
        // the clock reads it.
        MediaSource* s = pool.SourceOf(d);
        if (s && s->entries.load() == 0) {
            d->RecyclePackets();
            ResetAudio();
            EndReverse();  // its run held the decoder's frames
            playing = nullptr;
            feed = Feed();
        }
    }
    pool.Trim(playing, PrerollDecoder());
}

// After a pass was dropped part way: the clock runs again if the engine plays (the pass may
// have stopped it, or taken FramePending and failed before arming the timer), time reports
// resume, and one more pass brings the pause state in line with the request.
void Player::RecoverDroppedPass() {
    SetFlag(ReportTime);
    if (!paused && running) {
        StartClock();
    }
    wakeEvent.set();
}

bool Player::RunCommandBatch(ClipDecoder** decoder) {
    PlayerCommand cmd;
    if (!PopCommand(&cmd)) {
        return false;
    }
    ClearFlag(ReportTime);
    resumeFromPausedClock = false;  // the batch moves the position
    if (!paused) {
        StopClock();
        if (pauseRequested && cmd.code != CommandSeek) {
            // A step from play: it goes on from the frame handed on ahead, shown first.
            ShowPendingFrame();
        }
        DropPendingFrame();  // a seek's frame replaces it
        if (pauseRequested) {
            paused = true;
            transport.Apply(TransportCommand::Pause);
            callback->OnPause(this);
        }
    }
    // The clock is stopped: a reverse run ends with the position the batch moves, and the
    // clock takes the host's rate. Commands queued while the batch runs are run in the same
    // batch, so the rate is taken before each: a rate change sets the rate before it queues its
    // seek, and a batch that takes on that seek has the rate with it.
    EndReverse();
    int lastCode = 0;
    do {
        ApplyRate();
        {
            TransportScope command(transport, cmd.code == CommandSeek ? TransportCommand::Seek
                                                                      : TransportCommand::Step);
            RunCommand(cmd, decoder);
        }
        lastCode = cmd.code;
    } while (PopCommand(&cmd));
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        timeline.FollowCurrent();
    }
    callback->OnSeekTimeUpdate(this, lastCode == CommandSeek);
    if (pauseRequested) {
        reverseCutDue = 0;  // the batch ends paused: play starts from its position
    }
    // Time reports are on before the clock starts: its first expiry may be the entry's end (a
    // file of one frame), and the host sees the position before that.
    SetFlag(ReportTime);
    if (!pauseRequested) {
        if (paused) {
            paused = false;
            callback->OnPlay(this);
        }
        StartClock();
    }
    return true;
}

void Player::RunCommand(const PlayerCommand& cmd, ClipDecoder** decoder) {
    switch (cmd.code) {
        case CommandSeek: {
            if (*decoder) {
                (*decoder)->RecyclePackets();
                ResetAudio();
            }
            MediaSource* source = nullptr;
            {
                // The seek names its entry by identity: an edit since may have moved it (the
                // seek goes with it) or removed it (the seek has nothing to go to; the removal
                // queued a seek of its own).
                std::lock_guard<std::mutex> lock(timelineLock);
                const int index = cmd.entry != 0 ? timeline.IndexOf(cmd.entry) : cmd.argument;
                const Current target = EntryLocked(index);
                if (!target.valid) {
                    return;
                }
                timeline.Enter(index, cmd.time);
                source = target.source;
                source->AddRef();  // an edit may drop the entry while the decoder opens
            }
            // The clock is stopped: the decoder it reads may change. The one it read before
            // stays open until the pool trims it. What was prepared for a cut is let go (the
            // pass prepares the next entry again), unless the pre-roll thread is seeking it:
            // that decoder is not taken.
            ClipDecoder* const busy = DiscardPreroll();
            // A decoder opened now reads its file again: a file changed since the probe (replaced
            // by a FIFO, or by one that does not decode) fails the seek, which reports it.
            bool opened = false;
            *decoder = pool.DecoderFor(source, busy, playing, videoWidth, videoHeight,
                                       outputSampleRate, &opened);
            freshDecoder = opened ? *decoder : nullptr;
            source->Release();
            playing = *decoder;
            // The sound starts where the seek does (the decoder keeps the packet holding it).
            FeedFrom(*decoder, CurrentEntry(), cmd.lastBefore ? -1e300 : cmd.time);
            if (!*decoder) {
                return;
            }
            endOfFileReached = false;
            if (ReverseWillPlay()) {
                // The reverse run decodes from the position when the clock starts. The seek
                // sets the position: a clock tick between the request and this batch's stop
                // of the clock may have moved it back to the run before.
                MovePosition(cmd.time);
                break;
            }
            reverse.decoderMoved = false;
            const bool found = cmd.lastBefore ? SeekLastFrameBefore(*decoder, cmd.time)
                                              : SeekInEntry(*decoder, cmd.time);
            // A seek stopped by a newer request has not failed.
            if (!found && !RequestSuperseded()) {
                ReportGiveUp(CurrentEntry().index, *decoder);
            }
            break;
        }
        case CommandStepBack:
            if (!*decoder) {
                return;
            }
            RepositionAfterReverse(*decoder);
            (*decoder)->RecyclePackets();
            ResetAudio();
            FeedFrom(*decoder, CurrentEntry(), -1e300);
            endOfFileReached = false;
            if (!StepBackInEntry(*decoder, cmd.argument) && !RequestSuperseded()) {
                ReportGiveUp(CurrentEntry().index, *decoder);
            }
            break;
        case CommandStepForward:
            if (*decoder) {
                RepositionAfterReverse(*decoder);
                StepForward(*decoder, cmd.argument);
            }
            break;
        default:
            break;
    }
}

void Player::StepForward(ClipDecoder* decoder, int frames) {
    // Once a step had to read the file itself, past the queued packets, the sound read on the
    // way was dropped: what the device holds no longer follows the picture, so it is reset.
    bool readDirectly = false;
    for (int i = 0; i < frames; ++i) {
        if (StepForwardFromCache(decoder)) {
            continue;
        }
        PositionForStep(decoder);
        if (outOfPosition == decoder) {
            return;  // a newer request stopped the seek back: the decoder stands anywhere
        }
        if (decoder->DecodeNextFrame(&readDirectly)) {
            LinkDelivered(decoder);
            if (readDirectly) {
                ResetAudio();
                FeedFrom(decoder, CurrentEntry(), -1e300);
            }
        }
    }
}

bool Player::SeekLastFrameBefore(ClipDecoder* decoder, double time) {
    // The seek finds the first frame at or after the time, unseen; one step back from it is the
    // last frame before. When the file ends first, the last frame decoded is that frame.
    ForgetPosition(decoder);
    bool found = false;
    {
        TransportScope pass(transport, TransportCommand::SeekBefore);
        found = decoder->SeekAndDecode(time, time);
    }
    decoder->RecyclePackets();
    endOfFileReached = false;
    return decoder->StepBack(found ? 1 : 0);
}

void Player::ApplyPauseRequest() {
    if (paused == pauseRequested) {
        return;
    }
    const bool nowPaused = pauseRequested;
    paused = nowPaused;
    if (nowPaused) {
        StopClock();
        transport.Apply(TransportCommand::Pause);
        // The frame handed on ahead of the clock is shown now: the picture paused on is the
        // one the position (and the pause report) names, and a step goes on from it.
        ShowPendingFrame();
        reverseCutDue = 0;  // play starts again from the pause, not from a cut crossed before
        // Where the clock stood: the frame handed on ahead of it was not shown yet, and the
        // paused sound stands here too.
        pausedClockTime = ClockTime(platform::Now100ns());
        resumeFromPausedClock = true;
        callback->OnPause(this);
    } else {
        StartClock();
        callback->OnPlay(this);
    }
}

void Player::ServiceReading(ClipDecoder* decoder) {
    // Without a current decoder ReadWanted stays set for a later pass.
    if (!decoder || !TestAndClear(ReadWanted)) {
        return;
    }
    Reposition(decoder);
    decoder->ReadPackets();
    // Reading reached the end of the file while the clock waited for a frame: no packet will
    // come to run the clock again, so it runs now on what the codec still holds.
    // When the codec is drained too, the entry ends as it does at a timer expiry.
    if (endOfFileReached && !paused && TestAndClear(FramePending) &&
        ClockTick(Arm::Yes, Resync::Yes) == Tick::EntryEnded) {
        EndEntry(GetCurrentIndex());
    }
}
