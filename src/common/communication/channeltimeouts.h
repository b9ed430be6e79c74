#pragma once

namespace vek::communication {

// The process-wide time-out of channel waits: REST request waits (twice this), block replies, the REST
// channel's close and synchronous-scan replies. 60000 ms unless changed.
int defaultChannelTimeout();
void setDefaultChannelTimeout(int msecs);

// How long one poll of a REST channel may block before it checks for a stop request again. 1000 ms unless
// changed; tests shorten it so that a stop is noticed quickly.
int channelPollPeriod();
void setChannelPollPeriod(int msecs);

} // namespace vek::communication
