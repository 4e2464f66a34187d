-- v12 (compatible with v8+): Add sender timestamp and prune index for privacy tokens
ALTER TABLE kolvanic_privacy_tokens ADD COLUMN sender_timestamp BIGINT;
CREATE INDEX idx_kolvanic_privacy_tokens_our_jid_timestamp ON kolvanic_privacy_tokens (our_jid, timestamp);
