#pragma once

#include "base/metrics.h"

namespace zb {

// Moves a gauge up for as long as it lives (a request being handled).
class GaugeHold {
public:
    explicit GaugeHold(Metrics::Gauge gauge)
        : m_gauge(gauge)
    {
        Metrics::instance().move(m_gauge, 1);
    }
    ~GaugeHold() { Metrics::instance().move(m_gauge, -1); }
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;

private:
    Metrics::Gauge m_gauge;
};

} // namespace zb
