-- v5: Update account JID format
-- Older JID texts carried an agent part (".0"); the owner columns follow through ON UPDATE CASCADE.
UPDATE kolvanic_device SET jid=REPLACE(jid, '.0', '');
