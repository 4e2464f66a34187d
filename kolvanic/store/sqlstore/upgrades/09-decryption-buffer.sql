-- v9 (compatible with v8+): Add decrypted event buffer
CREATE TABLE kolvanic_event_buffer (
	our_jid          TEXT   NOT NULL,
	ciphertext_hash  bytea  NOT NULL CHECK ( length(ciphertext_hash) = 32 ),
	plaintext        bytea,
	server_timestamp BIGINT NOT NULL,
	insert_timestamp BIGINT NOT NULL,

	PRIMARY KEY (our_jid, ciphertext_hash),
	FOREIGN KEY (our_jid) REFERENCES kolvanic_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
