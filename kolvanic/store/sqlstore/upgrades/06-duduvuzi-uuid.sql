-- v6: Add duduvuzi_uuid column to device table
ALTER TABLE kolvanic_device ADD COLUMN duduvuzi_uuid uuid;
