import threading
import time

import pytest

import _zemba

online2 = _zemba.online2


def test_docstrings():
    assert online2.OnlineTimingStats.__doc__.startswith(
        "class OnlineTimingStats stores statistics from timing of online "
        "decoding, which will enable the Print() function to print out the "
        "average real-time factor and average delay per utterance.  See class "
        "OnlineTimer.")
    assert online2.OnlineTimer.__doc__.startswith(
        "class OnlineTimer is used to test real-time decoding algorithms and "
        "evaluate how long")
    assert online2.OnlineTimer.WaitUntil.__doc__.endswith(
        "initialized;  but instead of actually sleeping, it increases a "
        "counter.\n")


def test_wait_until_counts_without_sleeping():
    start = time.monotonic()
    t = online2.OnlineTimer("utt")
    t.WaitUntil(5.0)
    assert 5.0 <= t.Elapsed() < 5.5
    assert time.monotonic() - start < 1.0
    # Mixing the two is the toolkit's assertion.
    with pytest.raises(_zemba.util.KaldiFatalError,
                       match="Do not mix SleepUntil with WaitUntil"):
        t.SleepUntil(6.0)


def test_sleep_until_sleeps_holding_the_lock():
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = online2.OnlineTimer(utterance_id="utt")
    thread = threading.Thread(target=spin)
    thread.start()
    time.sleep(0.02)
    before = time.monotonic()
    t.SleepUntil(cur_utterance_length=0.25)
    after = time.monotonic()
    stop.set()
    thread.join()
    assert t.Elapsed() >= 0.25
    # No other Python thread ran while it slept.
    assert not [x for x in ticks if before + 0.02 < x < after - 0.02]


def test_stats_accumulate_in_the_object_passed():
    stats = online2.OnlineTimingStats()
    for name, length in [("a", 1.0), ("b", 2.0)]:
        t = online2.OnlineTimer(name)
        t.WaitUntil(length)
        t.OutputStats(stats)
    stats.Print()
    stats.Print(True)
    stats.Print(online=False)
    with pytest.raises(TypeError):
        online2.OnlineTimer("a").OutputStats(None)
    with pytest.raises(TypeError):
        online2.OnlineTimer()
