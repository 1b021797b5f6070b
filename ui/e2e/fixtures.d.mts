// The types of fixtures.mjs, for the page's unit tests.
import type{Status } from '../src/types';

export const goldenStatus : Status;
export function programShaped(status: Status): Status;
export function makeStatus(fields ?: Partial<Status>) : Status;
export function signedOut() : Status;
export function signingIn() : Status;
export function richStatus() : Status;
export function errorStatus() : Status;
export const LONG_PATH : string;
export function longTextsStatus() : Status;
export const UNBROKEN_PATH : string;
export const LONG_MARKET : string;
export const LONG_UPDATE_FAILURE : string;
