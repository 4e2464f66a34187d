-- v16 (compatible with v8+): Add identity change flag to decrypted event buffer
ALTER TABLE kolvanic_event_buffer ADD COLUMN identity_changed BOOLEAN NOT NULL DEFAULT false;
