"""Push waves straight into a PostgreSQL back end, for the load benchmark
against several processes: one psql process kept open, each chunk of users
one transaction (the same counter row and NOTIFY as the back end's own
pushes), and the commit time taken when psql says the transaction is done."""

import subprocess
import time

APP_ID = 10558


class PgPusher:
    def __init__(self, url):
        self.psql = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", url],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def close(self):
        self.psql.stdin.close()
        self.psql.wait(10)

    def wave(self, uids, wave, chunk=100):
        """Stores one message for each user; returns each user's commit time."""
        committed = {}
        data = '{"type":"load","wave":%d}' % wave
        for start in range(0, len(uids), chunk):
            group = uids[start:start + chunk]
            lines = ["BEGIN;", "SELECT pg_advisory_xact_lock(7466420002);"]
            for uid in group:
                lines.append(
                    "WITH n AS (INSERT INTO push_counters(uid, app_id, last_seq) VALUES('%s', %d, 1) "
                    "ON CONFLICT(uid, app_id) DO UPDATE SET last_seq = push_counters.last_seq + 1 "
                    "RETURNING last_seq) INSERT INTO push(uid, app_id, seq, data, created_at) "
                    "SELECT '%s', %d, last_seq, '%s', %d FROM n;" % (uid, APP_ID, uid, APP_ID, data, int(time.time())))
            lines += ["NOTIFY zentu_push;", "COMMIT;", "SELECT 'committed';"]
            self.psql.stdin.write("\n".join(lines) + "\n")
            self.psql.stdin.flush()
            while self.psql.stdout.readline().strip() != "committed":
                pass
            now = time.time()
            for uid in group:
                committed[uid] = now
        return committed
